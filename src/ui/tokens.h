#pragma once

#include <chrono>
#include <cmath>
#include <string_view>

#include <QColor>
#include <QFont>

namespace sonvik::ui {

// A colour of the active theme by its token name ("background", "muted.foreground", ...).
QColor c(std::string_view key);
// The colour with its alpha multiplied by `f`.
QColor alpha(QColor color, double f);
// `top` composited over an opaque `base`: what the eye sees of a translucent layer.
QColor over(const QColor& base, const QColor& top);

// Sizes are given in rem: 16 logical pixels.
constexpr int rem(double r) {
    return static_cast<int>(r * 16 + (r >= 0 ? 0.5 : -0.5));
}
// The active theme's corner radius in pixels.
double radius();
// The theme's font at `rem_size`, with a weight (QFont::Medium, DemiBold, Bold for 500/600/700).
QFont text_font(double rem_size, QFont::Weight weight = QFont::Normal);

// Colours that stay the same in every theme.
namespace fixed {
inline const QColor SUCCESS{0x22, 0xC5, 0x5E};
inline const QColor FAILURE{0xEF, 0x44, 0x44};
inline const QColor ERROR_BOX_BACKGROUND{0xFE, 0xE2, 0xE2};
inline const QColor ERROR_BOX_TEXT{0xDC, 0x26, 0x26};
inline const QColor STAT_LABEL{0x6B, 0x72, 0x80};
}  // namespace fixed

// Times of the windows' own timers; tests shorten them.
struct Timing {
    std::chrono::milliseconds toast_close{2600};
    std::chrono::milliseconds notification_close{3000};
    // How long a notification with automatic hiding stays.
    std::chrono::milliseconds notification_autohide{5000};
    std::chrono::milliseconds theme_reload_debounce{200};
    std::chrono::milliseconds copy_feedback{1500};
    // How long the pointer rests on an anchor before its tooltip opens.
    std::chrono::milliseconds tooltip_rest{500};
};
inline Timing TIMING;

}  // namespace sonvik::ui

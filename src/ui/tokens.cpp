/*
 * Each colour, radius and font is looked up in the global theme when asked for and nothing is
 * kept, so callers ask again after a theme change.
 */
#include "ui/tokens.h"

#include <algorithm>

#include "core/process_state.h"
#include "ui/theme.h"

namespace sonvik::ui {

namespace {

// Registered during static initialisation; running the callback puts every time in TIMING back to
// its default.
const bool RESETS = core::register_reset([] { TIMING = Timing{}; });

}  // namespace

QColor c(std::string_view key) {
    return GlobalTheme::global().color(key);
}

QColor alpha(QColor color, double f) {
    color.setAlphaF(static_cast<float>(std::clamp(color.alphaF() * f, 0.0, 1.0)));
    return color;
}

QColor over(const QColor& base, const QColor& top) {
    const double a = top.alphaF();
    // Mixes one channel and rounds it: with a = 0.25, b = 100 and t = 200 give 125.
    auto mix = [a](int b, int t) { return static_cast<int>(std::lround(t * a + b * (1 - a))); };
    return QColor(mix(base.red(), top.red()), mix(base.green(), top.green()),
                  mix(base.blue(), top.blue()), base.alpha());
}

double radius() {
    return GlobalTheme::global().radius();
}

QFont text_font(double rem_size, QFont::Weight weight) {
    QFont f(GlobalTheme::global().font_family());
    f.setPixelSize(rem(rem_size));
    f.setWeight(weight);
    return f;
}

}  // namespace sonvik::ui

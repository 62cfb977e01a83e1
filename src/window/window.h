#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "components/voice_bar/index.h"
#include "core/clock.h"
#include "core/global.h"
#include "core/locked.h"
#include "window/placement.h"

namespace sonvik::window {

// The open voice-bar window, if any.
struct WindowState {
    QPointer<QWidget> voice_bar;
};

inline core::Global<core::Locked<WindowState>> GlobalWindowState;

// Set when the bar opens on a display with another one directly below it: the bar then stays
// inside its screen and reveals itself by moving its content instead of the window.
inline std::atomic<bool> HAS_SCREEN_BELOW{false};
// The pointer is over the visible part of the bar, or the bar is kept shown in full
// (KEEP_REVEALED).
inline std::atomic<bool> WINDOW_HOVERED{false};
// The bar stays shown in full until it closes, wherever the pointer goes.
inline std::atomic<bool> KEEP_REVEALED{false};
// Unix milliseconds at which the running content slide began; 0 while none runs.
inline std::atomic<uint64_t> CLIP_ANIM_START{0};
// The running content slide reveals (true) or hides (false) the bar.
inline std::atomic<bool> CLIP_ANIM_EXPANDING{false};
// The window that slides when no screen lies below; null while none is set up.
inline std::atomic<QWidget*> NS_WINDOW_PTR{nullptr};
// That window's resting top edge, in global top-left coordinates.
inline std::atomic<double> REST_Y{0.0};
// When the idle bar was last re-rendered.
inline core::Locked<std::optional<core::Clock::Instant>> LAST_LED_REFRESH;

bool is_voice_bar_open();
// Opens the bar at the bottom centre of the display the user works on; a bar already open
// stays as it is. Never fails visibly: without a window the bar simply counts as closed.
void open_voice_bar_window();
// Closes the bar if it is open and, in every case, puts every window static back to rest.
void close_voice_bar_window();
// Brings the whole open bar into view, as hovering does, and keeps it there until it closes:
// a bar whose recording could not start must offer its button to a user who never points at
// the strip that peeks out of the screen edge.
void keep_voice_bar_revealed(const core::Clock& clock = core::system_clock());

// Makes `window` a bar that floats above everything without ever taking the keyboard focus
// from the application the user types into, and rests it on `screen`'s bottom edge.
void configure_native_window(QWidget* window, const Rect& screen);

// Slides the bar's window to top edge `y` (global coordinates) within the slide duration.
void animate_window_to_y(double y);
// Keeps the bar re-rendering while a content slide runs.
void drive_clip_animation_refreshes();

// Main-loop step: re-renders the bar every tick while it records, transcribes or slides, and
// at most twice a second otherwise.
void refresh_voice_bar_if_recording();
// The same with the given clock; true when the bar was asked to re-render.
bool refresh_voice_bar_if_recording_at(const core::Clock& clock);

// The content offset now; ends a finished slide.
double current_clip_offset(const core::Clock& clock = core::system_clock());

// The bar's pointer listeners: a move at height `y` (window coordinates), and the pointer
// leaving the window.
void on_pointer_moved(double y, const core::Clock& clock = core::system_clock());
void on_pointer_left(const core::Clock& clock = core::system_clock());

// Those listeners and the content offset, for the bar's view.
components::voice_bar::BarMotion bar_motion();

}  // namespace sonvik::window

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace sonvik::window {

// How long a reveal or hide takes, the slide of the window and the clip of its content alike.
inline constexpr std::chrono::milliseconds SLIDE_DURATION{350};
// How often an open bar that neither records nor transcribes is re-rendered (its LED blinks).
inline constexpr std::chrono::milliseconds IDLE_REFRESH_PERIOD{500};

struct ClipOffset {
    double offset = 0;      // pixels by which the content is drawn lower inside the window
    bool finished = false;  // the running clip animation has reached its end
};

// The content offset when a screen lies below the bar (without one it is always 0).
// `start_ms` is the Unix time at which the running animation began, 0 for none; `now_ms` is
// negative when the wall clock reads before the epoch, which holds the animation at its start.
ClipOffset clip_offset(bool screen_below, bool hovered, uint64_t start_ms, bool expanding,
                       int64_t now_ms);

// Whether an idle bar last refreshed at `last` is due for another refresh at `now`.
bool idle_refresh_due(std::optional<std::chrono::steady_clock::time_point> last,
                      std::chrono::steady_clock::time_point now);

}  // namespace sonvik::window

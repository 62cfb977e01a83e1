/*
 * Works out the bar's eased content offset and the pace of its idle re-renders purely from the
 * times passed in, keeping no state.
 */
#include "window/animation.h"

#include <algorithm>

#include "window/placement.h"

namespace sonvik::window {

ClipOffset clip_offset(bool screen_below, bool hovered, uint64_t start_ms, bool expanding,
                       int64_t now_ms) {
    if (!screen_below)
        return {0, false};
    const auto hidden = static_cast<float>(BAR_REVEAL);
    if (start_ms == 0)
        return {hovered ? 0.0 : hidden, false};
    float fraction = 0;
    if (now_ms >= 0) {
        auto now = static_cast<uint64_t>(now_ms);
        // A start later than now counts as no time elapsed; the unsigned difference would wrap to
        // a huge value and end the slide at once.
        uint64_t elapsed = now > start_ms ? now - start_ms : 0;
        fraction = std::min(
            static_cast<float>(elapsed) / static_cast<float>(SLIDE_DURATION.count()), 1.0f);
    }
    // Fast at first, slow at the end: at fraction 0.5 this is 0.75, so an expanding slide has a
    // quarter of BAR_REVEAL left.
    float eased = 1 - (1 - fraction) * (1 - fraction);
    float offset = expanding ? hidden - hidden * eased : hidden * eased;
    return {offset, fraction >= 1};
}

bool idle_refresh_due(std::optional<std::chrono::steady_clock::time_point> last,
                      std::chrono::steady_clock::time_point now) {
    if (!last)
        return true;
    auto waited = now > *last ? now - *last : std::chrono::steady_clock::duration::zero();
    return waited >= IDLE_REFRESH_PERIOD;
}

}  // namespace sonvik::window

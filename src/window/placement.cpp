/*
 * Picks the display the bar opens on and the spot where it rests there, as pure functions of the
 * rectangles passed in. The id found by display_of_front_window is meant for choose_screen, which
 * returns the monitor itself. has_screen_below then tells which of two visible heights
 * resting_position leaves on that monitor.
 */
#include "window/placement.h"

#include <algorithm>
#include <cmath>

namespace sonvik::window {

namespace {

double overlap_area(const Rect& a, const Rect& b) {
    // Clamped per axis: for rectangles apart both ways, two negative extents would multiply to a
    // positive area.
    double w = std::max(0.0, std::min(a.right(), b.right()) - std::max(a.x, b.x));
    double h = std::max(0.0, std::min(a.bottom(), b.bottom()) - std::max(a.y, b.y));
    return w * h;
}

}  // namespace

std::optional<uint32_t> display_of_front_window(const std::vector<Rect>& windows,
                                                const std::vector<Monitor>& displays) {
    for (const Rect& window : windows) {
        const Monitor* best = nullptr;
        double best_area = 0;
        for (const Monitor& display : displays) {
            double area = overlap_area(window, display.frame);
            if (!best || area >= best_area) {
                best = &display;
                best_area = area;
            }
        }
        // A window of zero size has no area on any display, yet its centre can still lie on one.
        if (best && best_area > 0)
            return best->id;
        double cx = window.x + window.width / 2;
        double cy = window.y + window.height / 2;
        for (const Monitor& display : displays)
            if (display.frame.contains(cx, cy))
                return display.id;
    }
    return std::nullopt;
}

Monitor choose_screen(std::optional<uint32_t> known, const std::vector<Monitor>& screens,
                      double pointer_x, double pointer_y) {
    if (screens.empty())
        return {0, FALLBACK_FRAME};
    for (const Monitor& screen : screens) {
        if (known ? screen.id == *known : screen.frame.contains(pointer_x, pointer_y))
            return screen;
    }
    return screens.front();
}

bool has_screen_below(const Monitor& chosen, const std::vector<Monitor>& screens) {
    const Rect& c = chosen.frame;
    return std::any_of(screens.begin(), screens.end(), [&](const Monitor& other) {
        const Rect& o = other.frame;
        // Strict comparisons leave out displays that meet only at a corner: one starting at x 1920
        // is not below one that spans 0 to 1920.
        return other.id != chosen.id && o.right() > c.x && o.x < c.right() &&
               std::abs(o.y - c.bottom()) < 2;
    });
}

Point resting_position(const Rect& frame, bool screen_below) {
    double visible = screen_below ? BAR_HEIGHT : BAR_PEEK;
    return {frame.x + std::floor((frame.width - BAR_WIDTH) / 2), frame.bottom() - visible};
}

double raised_top(double top, double pixels) {
    return top - pixels;
}

}  // namespace sonvik::window

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "components/voice_bar/size.h"

namespace sonvik::window {

// Every rectangle and point here is in global desktop coordinates with the origin at the
// top left and y growing downwards, as X11 and Qt give them.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double right() const { return x + width; }
    double bottom() const { return y + height; }
    // Half-open on both axes, so a point on the seam of two displays belongs to one of them.
    bool contains(double px, double py) const {
        return x <= px && px < right() && y <= py && py < bottom();
    }
    bool operator==(const Rect&) const = default;
};

struct Monitor {
    uint32_t id = 0;
    Rect frame;
};

using components::voice_bar::BAR_HEIGHT;
using components::voice_bar::BAR_PEEK;
using components::voice_bar::BAR_REVEAL;
using components::voice_bar::BAR_WIDTH;

// Used when no display is known at all.
inline constexpr Rect FALLBACK_FRAME{0, 0, 1440, 900};

// The display that holds most of the first of `windows` (front to back) that lies on any
// display at all. A window that overlaps none falls back to the display under its centre;
// on equal overlaps the later display wins. None when no window settles it.
std::optional<uint32_t> display_of_front_window(const std::vector<Rect>& windows,
                                                const std::vector<Monitor>& displays);

// The screen to open on: the known display when it is among `screens`, else the one under
// the pointer, else the first; without any screen, FALLBACK_FRAME as display 0.
Monitor choose_screen(std::optional<uint32_t> known, const std::vector<Monitor>& screens,
                      double pointer_x, double pointer_y);

// Whether another display lies directly below `chosen`: it overlaps it horizontally and its
// top edge is less than 2 pixels from the chosen bottom edge. The bar cannot then hang over
// the edge, as it would show on that display.
bool has_screen_below(const Monitor& chosen, const std::vector<Monitor>& screens);

// Where the window's top-left corner rests: centred at the bottom of `frame`, either fully
// inside it (a screen below) or with its lower 42 pixels hanging below the edge.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};
Point resting_position(const Rect& frame, bool screen_below);

// The window's top edge after it has been raised by `pixels`. Distances here are measured
// upwards from the screen's bottom edge, which in top-left coordinates means a smaller y: this
// is the one place where that turn happens.
double raised_top(double top, double pixels);

}  // namespace sonvik::window

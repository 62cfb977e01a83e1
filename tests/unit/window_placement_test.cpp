/*
 * Checks the geometry and the timing of the bar with plain numbers, without opening a window.
 * Placement runs in steps: the front window gives a display number, that number or else the
 * pointer gives a monitor, and the monitor's frame gives the resting point. Whether another
 * monitor lies directly below decides if the bar may hang over the bottom edge. The animation
 * functions get the time as an argument, so nothing here waits.
 */
#include <gtest/gtest.h>

#include "window/animation.h"
#include "window/placement.h"

using namespace sonvik::window;
using namespace std::chrono_literals;

namespace {

// Two monitors side by side: a wide one on the left, a smaller one on its right.
const Monitor LEFT{0, {0, 0, 1920, 1080}};
// Rectangles are x, y, width and height. The right edge is outside: x = 1920 belongs to this
// monitor and not to LEFT.
const Monitor RIGHT{1, {1920, 0, 1280, 800}};
// A monitor stacked directly below LEFT.
const Monitor UNDER{2, {0, 1080, 1920, 1080}};

}  // namespace

TEST(WindowPlacement, TheFrontWindowsMonitorWinsOverThePointer) {
    std::vector<Monitor> monitors{LEFT, RIGHT};
    auto known = display_of_front_window({{100, 100, 800, 600}}, monitors);
    ASSERT_EQ(known, 0u);
    Monitor chosen = choose_screen(known, monitors, 2500, 400);  // pointer on RIGHT
    EXPECT_EQ(chosen.id, 0u);
    // The bar is 96 wide, so x = (1920 - 96) / 2 = 912. Its top lies 36 above the bottom edge,
    // which leaves 36 pixels in view.
    EXPECT_EQ(resting_position(chosen.frame, false), (Point{912, 1080 - 36}));
}

TEST(WindowPlacement, FrontWindowCases) {
    std::vector<Monitor> monitors{LEFT, RIGHT};
    struct Case {
        const char* what;
        std::vector<Rect> windows;
        std::optional<uint32_t> expected;
    };
    // The largest overlap wins: the first window spans x 1800 to 2400, with 120 pixels on LEFT and
    // 480 on RIGHT. The second has 100 on each side, and the later monitor gets it.
    const Case cases[] = {
        {"mostly on the right", {{1800, 0, 600, 400}}, 1u},
        {"equal overlap: the later monitor", {{1820, 100, 200, 200}}, 1u},
        {"no area: the monitor under its centre", {{100, 100, 0, 0}}, 0u},
        {"off every monitor: the next window decides",
         {{-5000, -5000, 100, 100}, {2000, 10, 50, 50}},
         1u},
        {"off every monitor and alone", {{-5000, -5000, 100, 100}}, std::nullopt},
        {"no window at all", {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(display_of_front_window(c.windows, monitors), c.expected) << c.what;
    EXPECT_EQ(display_of_front_window({{0, 0, 10, 10}}, {}), std::nullopt);
}

TEST(WindowPlacement, ScreenChoiceWithoutAKnownDisplay) {
    std::vector<Monitor> monitors{LEFT, RIGHT};
    EXPECT_EQ(choose_screen(std::nullopt, monitors, 2000, 10).id, 1u) << "under the pointer";
    EXPECT_EQ(choose_screen(std::nullopt, monitors, 1920, 0).id, 1u) << "the seam is the right's";
    EXPECT_EQ(choose_screen(std::nullopt, monitors, 5000, 5000).id, 0u) << "nowhere: the first";
    // The pointer is on RIGHT here, yet a display number that matches no monitor leads to the
    // first one and not to the pointer's.
    EXPECT_EQ(choose_screen(7u, monitors, 2000, 10).id, 0u) << "unknown display: the first";
    Monitor none = choose_screen(std::nullopt, {}, 10, 10);
    EXPECT_EQ(none.id, 0u);
    EXPECT_EQ(none.frame, FALLBACK_FRAME);
    // The point fits a frame of 1440 by 900 at the origin: (1440 - 96) / 2 = 672 and 900 - 36 =
    // 864.
    EXPECT_EQ(resting_position(none.frame, false), (Point{672, 864}));
}

TEST(WindowPlacement, AScreenBelowKeepsTheBarInsideItsScreen) {
    std::vector<Monitor> stacked{LEFT, UNDER};
    EXPECT_TRUE(has_screen_below(LEFT, stacked));
    EXPECT_FALSE(has_screen_below(UNDER, stacked)) << "the other one is above, not below";
    // With a monitor below, the hanging part would show up there, so the whole height of 78 stays
    // inside the frame.
    Point rest = resting_position(LEFT.frame, true);
    EXPECT_EQ(rest, (Point{912, 1080 - 78}));
    EXPECT_EQ(rest.y + BAR_HEIGHT, LEFT.frame.bottom()) << "bottom edges equal";
    EXPECT_EQ(resting_position(LEFT.frame, false).y + BAR_HEIGHT - BAR_REVEAL, LEFT.frame.bottom())
        << "without one, 42 pixels hang below the edge";

    struct Case {
        const char* what;
        Rect other;
        bool below;
    };
    // The edges may miss each other by less than 2 pixels either way, and the monitors must share
    // some width. "Partly under" shares x 1900 to 1920; touching corners share nothing.
    const Case cases[] = {
        {"1 pixel gap", {0, 1081, 1920, 1080}, true},
        {"1.9 pixels overlap", {0, 1078.1, 1920, 1080}, true},
        {"2 pixels gap", {0, 1082, 1920, 1080}, false},
        {"diagonal, touching corners", {1920, 1080, 1920, 1080}, false},
        {"diagonal on the left", {-1920, 1080, 1920, 1080}, false},
        {"partly under", {1900, 1080, 1920, 1080}, true},
        {"side by side", RIGHT.frame, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(has_screen_below(LEFT, {LEFT, {5, c.other}}), c.below) << c.what;
    EXPECT_FALSE(has_screen_below(LEFT, {LEFT, {0, {0, 1080, 1920, 1080}}}))
        << "the same display number is never below itself";
}

TEST(WindowPlacement, RaisingMovesTheTopEdgeUpTheScreen) {
    double rest = resting_position(LEFT.frame, false).y;
    // 1044 - 42 = 1002, the same top edge as that of a bar resting wholly inside its screen.
    EXPECT_EQ(raised_top(rest, BAR_REVEAL), 1080 - 78);
}

TEST(WindowAnimation, ClipOffsetOverTime) {
    const uint64_t start = 1'700'000'000'000;
    auto at = [&](int64_t elapsed_ms, bool expanding) {
        return clip_offset(true, false, start, expanding, int64_t(start) + elapsed_ms);
    };
    // A slide takes 350 ms and slows down towards its end: at half the time three quarters of the
    // 42 pixels are done, leaving 10.5. A steady slide would be at 21.
    EXPECT_DOUBLE_EQ(at(175, true).offset, 10.5);
    EXPECT_DOUBLE_EQ(at(175, false).offset, 31.5);
    EXPECT_FALSE(at(175, true).finished);
    EXPECT_DOUBLE_EQ(at(0, true).offset, 42);
    EXPECT_DOUBLE_EQ(at(-50, true).offset, 42) << "a clock behind the start waits at the start";
    EXPECT_DOUBLE_EQ(at(0, false).offset, 0);
    for (int64_t late : {350, 1000}) {
        EXPECT_DOUBLE_EQ(at(late, true).offset, 0);
        EXPECT_DOUBLE_EQ(at(late, false).offset, 42);
        EXPECT_TRUE(at(late, true).finished);
    }
    // The start is unsigned and the time signed. Subtracting them as unsigned numbers would wrap
    // to a huge elapsed time and end the slide at once.
    ClipOffset before_epoch = clip_offset(true, false, start, true, -1);
    EXPECT_DOUBLE_EQ(before_epoch.offset, 42);
    EXPECT_FALSE(before_epoch.finished);
}

TEST(WindowAnimation, ClipOffsetAtRest) {
    // A start of 0 means that no slide is running; the hover flag alone then chooses between
    // hidden (42) and shown (0).
    EXPECT_DOUBLE_EQ(clip_offset(true, false, 0, false, 5).offset, 42);
    EXPECT_DOUBLE_EQ(clip_offset(true, true, 0, false, 5).offset, 0);
    for (bool hovered : {false, true})
        for (uint64_t start : {uint64_t(0), uint64_t(5)})
            EXPECT_DOUBLE_EQ(clip_offset(false, hovered, start, true, 100).offset, 0)
                << "without a screen below the window moves, not its content";
}

TEST(WindowAnimation, IdleRefreshTwiceASecond) {
    auto t0 = std::chrono::steady_clock::time_point(10s);
    EXPECT_TRUE(idle_refresh_due(std::nullopt, t0));
    EXPECT_FALSE(idle_refresh_due(t0, t0 + 499ms));
    // The limit itself counts: at exactly 500 ms the refresh is due.
    EXPECT_TRUE(idle_refresh_due(t0, t0 + 500ms));
    EXPECT_FALSE(idle_refresh_due(t0, t0 - 1s)) << "a clock that went back waits";
}

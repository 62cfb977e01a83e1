#include <gtest/gtest.h>

#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_display.h"
#include "support/xvfb.h"

// Xlib last: its macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace sonvik;

// A window the program has not drawn yet shows its background as the server maps it: the
// given colour, over whatever lay on the screen there before (here a white window).
TEST(X11WindowBackground, AMappedWindowShowsItsColourBeforeItIsDrawn) {
    if (!test::Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = test::Xvfb::start();
    ASSERT_TRUE(server) << server.error().top();
    platform::linux_desktop::X11Display connection =
        platform::linux_desktop::open_x11_display((*server)->display().c_str());
    ASSERT_TRUE(connection);
    Display* display = connection.get();
    const Window root = DefaultRootWindow(display);
    const Window below = XCreateSimpleWindow(display, root, 0, 0, 60, 60, 0, 0,
                                             WhitePixel(display, DefaultScreen(display)));
    XMapWindow(display, below);
    // As a toolkit makes its windows: no background, so that its own paint does not flicker.
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = None;
    attributes.override_redirect = True;
    const Window tip =
        XCreateWindow(display, root, 10, 10, 30, 30, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWBackPixmap | CWOverrideRedirect, &attributes);
    platform::linux_desktop::X11Desktop(display).set_window_background(tip, 0x1F2E3D);
    XMapWindow(display, tip);
    XSync(display, False);

    XImage* image = XGetImage(display, root, 25, 25, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    const Visual* visual = DefaultVisual(display, DefaultScreen(display));
    auto channel = [pixel](unsigned long mask) {
        unsigned long value = pixel & mask;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            value >>= 1;
        }
        return value;
    };
    EXPECT_EQ(channel(visual->red_mask), 0x1Fu);
    EXPECT_EQ(channel(visual->green_mask), 0x2Eu);
    EXPECT_EQ(channel(visual->blue_mask), 0x3Du);

    // Without a display: nothing.
    platform::linux_desktop::X11Desktop(nullptr).set_window_background(tip, 0);
}

#include <poll.h>

#include <chrono>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_window_hints.h"
#include "support/test_home.h"
#include "support/xvfb.h"

// Xlib last: its macros clash with the names above.
#include <X11/Xlib.h>

using namespace sonvik;

namespace {

// The next client message sent to the root window, as the window manager receives it.
std::optional<XClientMessageEvent> next_root_message(Display* listener) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        while (XPending(listener)) {
            XEvent event;
            XNextEvent(listener, &event);
            if (event.type == ClientMessage)
                return event.xclient;
        }
        pollfd readable{ConnectionNumber(listener), POLLIN, 0};
        poll(&readable, 1, 100);
    }
    return std::nullopt;
}

}  // namespace

// The window manager hears of the task-bar state from the connection the window was made on,
// whatever DISPLAY says: the application's own, with no connection opened for it.
TEST(X11WindowHints, SkipTaskbarAsksTheWindowManagerOverTheGivenConnection) {
    if (!test::Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    test::DisplayVariable restore;
    auto server = test::Xvfb::start();
    ASSERT_TRUE(server) << server.error().top();
    const std::string name = (*server)->display();
    platform::linux_desktop::X11Display application =
        platform::linux_desktop::open_x11_display(name.c_str());
    platform::linux_desktop::X11Display window_manager =
        platform::linux_desktop::open_x11_display(name.c_str());
    ASSERT_TRUE(application && window_manager);
    Display* wm = window_manager.get();
    XSelectInput(wm, DefaultRootWindow(wm), SubstructureRedirectMask);
    XSync(wm, False);
    const Window window =
        XCreateSimpleWindow(application.get(), DefaultRootWindow(wm), 0, 0, 10, 10, 0, 0, 0);
    test::set_env("DISPLAY", nullptr);

    platform::linux_desktop::X11Desktop desktop(application.get());
    for (bool skip : {true, false}) {
        desktop.set_skip_taskbar(window, skip);
        auto message = next_root_message(wm);
        ASSERT_TRUE(message) << "skip " << skip;
        EXPECT_EQ(message->window, window);
        EXPECT_EQ(message->message_type, XInternAtom(wm, "_NET_WM_STATE", False));
        EXPECT_EQ(message->format, 32);
        EXPECT_EQ(message->data.l[0], skip ? 1 : 0);
        EXPECT_EQ(Atom(message->data.l[1]), XInternAtom(wm, "_NET_WM_STATE_SKIP_TASKBAR", False));
        EXPECT_EQ(message->data.l[2], 0);
        EXPECT_EQ(message->data.l[3], 1);
    }
    platform::linux_desktop::X11Desktop(nullptr).set_skip_taskbar(window, true);
}

// The first hint goes out as the window is being mapped, when the server has the most to do
// before it answers anything: looked up beforehand, nothing is left to wait for.
TEST(X11WindowHints, PreparedHintsAreSentWithoutWaitingForTheServer) {
    if (!test::Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = test::Xvfb::start();
    ASSERT_TRUE(server) << server.error().top();
    platform::linux_desktop::X11Display application =
        platform::linux_desktop::open_x11_display((*server)->display().c_str());
    ASSERT_TRUE(application);
    Display* display = application.get();
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    platform::linux_desktop::prepare_window_hints(display);
    XSync(display, False);

    (*server)->pause();
    auto sent = std::async(std::launch::async, [&] {
        platform::linux_desktop::set_skip_taskbar(display, window, true);
    });
    const bool waited = sent.wait_for(std::chrono::seconds(2)) == std::future_status::timeout;
    (*server)->resume();
    sent.wait();
    EXPECT_FALSE(waited);
}

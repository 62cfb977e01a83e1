// The side-button listener on a real X server, with a Qt window of another process under the
// pointer standing in for the program the user clicks in.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include "hotkey/manager.h"
#include "platform/linux/x11_mouse_listener.h"
#include "support/fake_hotkey_service.h"
#include "support/log_capture.h"
#include "support/receiver_process.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "support/x_client.h"
#include "support/xvfb.h"

// Last: its macros clash with our names.
#include <X11/Xlib.h>

using namespace sonvik;
using namespace std::chrono_literals;

namespace {

constexpr const char* RECEIVER_OUT = "BUTTON_RECEIVER_OUT";

std::string button_name(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return "left";
        case Qt::MiddleButton:
            return "middle";
        case Qt::BackButton:
            return "back";
        case Qt::ForwardButton:
            return "forward";
        case Qt::ExtraButton3:
            return "extra3";
        default:
            return "other";
    }
}

// Writes one line per button event it gets: "press back", "release left", "wheel".
class ButtonWindow : public QWidget {
public:
    explicit ButtonWindow(std::ofstream& out) : out_(out) {}

protected:
    void mousePressEvent(QMouseEvent* e) override {
        out_ << "press " << button_name(e->button()) << std::endl;
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        out_ << "release " << button_name(e->button()) << std::endl;
    }
    // The horizontal wheel is what the tests mark points in time with.
    void wheelEvent(QWheelEvent* e) override {
        out_ << (e->angleDelta().x() != 0 ? "hwheel" : "wheel") << std::endl;
    }

private:
    std::ofstream& out_;
};

}  // namespace

// Not a test of its own: the window the tests below (and the program's integration test)
// click into.
TEST(ButtonReceiver, Window) {
    const char* out = std::getenv(RECEIVER_OUT);
    if (!out)
        GTEST_SKIP() << "runs only as the window of the side-button tests";
    std::ofstream file(out, std::ios::app);
    ButtonWindow window(file);
    window.setWindowTitle("button receiver");
    window.setGeometry(0, 0, 1280, 800);
    window.show();
    test::serve_receiver(
        file,
        [&] {
            return window.isVisible() && window.windowHandle() &&
                   window.windowHandle()->isExposed();
        },
        120s);
}

namespace {

class X11MouseListenerTest : public test::XvfbTest {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        receiver.emplace(xvfb->display(), "ButtonReceiver.Window", RECEIVER_OUT,
                         test::home() / "buttons.txt");
        ASSERT_TRUE(receiver->ready()) << "the window never showed";
        user->move_pointer(640, 400);
    }

    void TearDown() override {
        if (listener)
            listener->shutdown();
        receiver.reset();
        XvfbTest::TearDown();
    }

    // A listener that wants `codes` (and every button while `capturing`) and swallows what
    // `swallow` says; every event it sees is written down as "v3" (press of code 3) or "^3".
    void start(std::set<uint8_t> codes, bool swallow) {
        swallowing = swallow;
        platform::MouseButtonListenerHooks hooks;
        hooks.handle = [this, swallow](const platform::MouseButtonEvent& e) {
            std::lock_guard lock(mutex);
            seen.push_back((e.is_up ? "^" : "v") + std::to_string(e.code));
            return swallow;
        };
        hooks.wanted_grabs = [this, codes] {
            return platform::MouseButtonGrabs{codes, capturing.load()};
        };
        hooks.ended = [this] { ended = true; };
        auto made = platform::linux_desktop::create_x11_mouse_listener(std::move(hooks));
        ASSERT_TRUE(made) << made.error().top();
        listener = *made;
    }

    // Clicks `x_button` until the listener sees it: its grabs are in place from then on.
    // What the probing left behind is cleared.
    void wait_for_grab(unsigned x_button) {
        // A click reaches the listener whole or not at all; each probe waits for its release
        // long enough that a busy listener is not clicked at again before it has caught up.
        auto released = [&] {
            std::lock_guard lock(mutex);
            return !seen.empty() && seen.back()[0] == '^';
        };
        long probes = 0;
        bool grabbed = test::wait_until([&] {
            user->click(x_button);
            ++probes;
            return test::wait_until(released, 1s);
        });
        ASSERT_TRUE(grabbed) << "X button " << x_button << " never reached the listener";
        if (!swallowing) {
            // Every probe reaches the window once: straight away while the grab was not in
            // place yet, given back a moment after the listener saw it otherwise. The first
            // of them to arrive may be one that went straight through.
            ASSERT_TRUE(test::wait_until([&] {
                auto got = receiver->lines(0, 0ms);
                return std::count(got.begin() + consumed, got.end(), "release back") == probes;
            }));
        }
        settle();
        seen_now();
    }

    // Marks the moment with a click of the horizontal wheel, which nobody grabs, and returns
    // what the window got since the last mark: everything before the mark has been delivered
    // or swallowed by then.
    std::vector<std::string> settle() {
        user->click(7);
        std::vector<std::string> got;
        bool marked = test::wait_until([&] {
            got = receiver->lines(0, 0ms);
            return std::find(got.begin() + consumed, got.end(), "hwheel") != got.end();
        });
        EXPECT_TRUE(marked) << "the window never got the mark";
        auto mark = std::find(got.begin() + consumed, got.end(), "hwheel");
        std::vector<std::string> since(got.begin() + consumed, mark);
        consumed = std::min(got.size(), size_t(mark - got.begin()) + 1);
        return since;
    }

    // Replays are posted by the listener thread a moment later; a mark could overtake them.
    void wait_for_lines(size_t n) { receiver->lines(consumed + n); }

    // What the listener has handled, once there are `at_least` events: it reads them on its
    // own thread, and a mark can reach the window before it has handled the last of them.
    std::vector<std::string> seen_now(size_t at_least = 0) {
        test::wait_until([&] {
            std::lock_guard lock(mutex);
            return seen.size() >= at_least;
        });
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }

    std::optional<test::ReceiverProcess> receiver;
    std::shared_ptr<platform::MouseButtonListener> listener;
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<bool> capturing{false};
    std::atomic<bool> ended{false};
    size_t consumed = 0;
    bool swallowing = true;
};

}  // namespace

TEST_F(X11MouseListenerTest, BoundButtonsReachOnlyUsUnboundOnesTheLeftButtonAndTheWheelPass) {
    start({3}, /*swallow=*/true);  // code 3 = X button 8, back
    wait_for_grab(8);
    user->click(8);
    user->click(9);
    user->click(4);
    EXPECT_EQ(settle(), (std::vector<std::string>{"press forward", "release forward", "wheel"}));
    EXPECT_EQ(seen_now(2), (std::vector<std::string>{"v3", "^3"}));
}

TEST_F(X11MouseListenerTest, WhatIsNotSwallowedAndWhatIsReplayedReachesTheWindowOnce) {
    start({3}, /*swallow=*/false);
    wait_for_grab(8);
    user->click(8);
    wait_for_lines(2);
    EXPECT_EQ(settle(), (std::vector<std::string>{"press back", "release back"}));
    EXPECT_EQ(seen_now(), (std::vector<std::string>{"v3", "^3"}));

    listener->replay(3, {{false}, {true}});
    wait_for_lines(2);
    EXPECT_EQ(settle(), (std::vector<std::string>{"press back", "release back"}));
    EXPECT_TRUE(seen_now().empty());  // a replay never comes back to us
}

TEST_F(X11MouseListenerTest, ClicksDuringAHeldBoundButtonArriveOnceItIsUp) {
    start({3}, /*swallow=*/true);
    wait_for_grab(8);
    user->button(8, true);
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard l(mutex);
        return !seen.empty();
    }));
    user->click(1);
    user->click(5);
    // A replay asked for while the button is down waits too, and keeps its order.
    listener->replay(4, {{false}, {true}});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(receiver->lines(0, 0ms).size(), consumed);
    user->button(8, false);
    wait_for_lines(5);
    // The replay was asked for from another thread: where it falls among the clicks is
    // not fixed, only that everything arrives once.
    std::vector<std::string> got = settle();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"press forward", "press left", "release forward",
                                             "release left", "wheel"}));
    EXPECT_EQ(seen_now(), (std::vector<std::string>{"v3", "^3"}));
}

TEST_F(X11MouseListenerTest, ACaptureGrabsTheMiddleAndEverySideButton) {
    start({}, /*swallow=*/true);
    capturing = true;
    listener->refresh_grabs();
    wait_for_grab(10);
    for (unsigned x_button : {2u, 10u, 9u})
        user->click(x_button);
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(seen_now(6), (std::vector<std::string>{"v2", "^2", "v5", "^5", "v4", "^4"}));

    capturing = false;
    listener->refresh_grabs();
    // Given back now: the window gets the middle button again.
    EXPECT_TRUE(test::wait_until([&] {
        user->click(2);
        auto got = settle();
        return got == std::vector<std::string>{"press middle", "release middle"};
    }));
}

// A side button another program holds is reported by the number the binding and the page
// use (code 4 is X button 9).
TEST_F(X11MouseListenerTest, AButtonAnotherProgramHoldsIsNamedByItsBindingNumber) {
    Display* other = XOpenDisplay(xvfb->display().c_str());
    ASSERT_TRUE(other);
    XGrabButton(other, 9, AnyModifier, DefaultRootWindow(other), False,
                ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None, None);
    XSync(other, False);
    test::LogLines log("sonvik::platform");
    start({4}, /*swallow=*/true);
    EXPECT_TRUE(test::wait_until([&] {
        return log.contains("WARN 鼠标按钮 4 已被其他程序占用，无法用作快捷键");
    })) << (log.lines().empty() ? "" : log.lines().back());
    XCloseDisplay(other);
}

TEST_F(X11MouseListenerTest, LosingTheDisplayEndsOnlyTheListener) {
    start({3}, /*swallow=*/true);
    wait_for_grab(8);
    receiver.reset();
    user.reset();
    xvfb->kill_now();
    EXPECT_TRUE(test::wait_until([&] { return ended.load(); }));
    listener->replay(3, {{false}});
    listener->shutdown();
    xvfb.reset();
    SUCCEED() << "the process is still here";
}

TEST_F(X11MouseListenerTest, ACaptureThroughTheManagerTakesTheNextPressAndKeepsItFromTheWindow) {
    auto created = hotkey::HotkeyManager::create(
        std::shared_ptr<platform::HotkeyService>(std::make_shared<test::FakeHotkeyService>()),
        platform::linux_desktop::create_x11_mouse_listener);
    ASSERT_TRUE(created);
    auto& manager = created->first;
    manager->begin_mouse_button_capture(hotkey::HotkeyAction::Hold);

    // Clicks before the grab is in place reach the window; the one that is captured does not.
    int clicks = 0;
    std::optional<std::pair<hotkey::HotkeyAction, uint8_t>> result;
    ASSERT_TRUE(test::wait_until([&] {
        user->click(10);
        ++clicks;
        return test::wait_until(
            [&] {
                result = manager->take_mouse_button_capture_result();
                return result.has_value();
            },
            1s);
    }));
    EXPECT_EQ(result, (std::pair{hotkey::HotkeyAction::Hold, uint8_t{5}}));
    std::vector<std::string> got = settle();
    EXPECT_EQ(std::count(got.begin(), got.end(), "press extra3"), clicks - 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "release extra3"), clicks - 1);
}

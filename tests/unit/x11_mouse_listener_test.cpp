// The side-button listener on a real X server, with a Qt window of another process under the
// pointer standing in for the program the user clicks in.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include "platform/linux/x11_mouse_listener.h"
#include "support/receiver_process.h"
#include "support/test_home.h"
#include "support/x_client.h"
#include "support/xvfb.h"

using namespace sonvik;
using namespace std::chrono_literals;

namespace {

constexpr const char* RECEIVER_OUT = "BUTTON_RECEIVER_OUT";

std::string button_name(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton: return "left";
        case Qt::MiddleButton: return "middle";
        case Qt::BackButton: return "back";
        case Qt::ForwardButton: return "forward";
        case Qt::ExtraButton3: return "extra3";
        default: return "other";
    }
}

// Writes one line per button event it gets: "press back", "release left", "wheel".
class ButtonWindow : public QWidget {
public:
    explicit ButtonWindow(std::ofstream& out) : out_(out) {}

protected:
    void mousePressEvent(QMouseEvent* e) override { out_ << "press " << button_name(e->button()) << std::endl; }
    void mouseReleaseEvent(QMouseEvent* e) override { out_ << "release " << button_name(e->button()) << std::endl; }
    void wheelEvent(QWheelEvent*) override { out_ << "wheel" << std::endl; }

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
    bool ready = false;
    const pid_t parent = getppid();
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < 120'000 && (std::getenv("BUTTON_RECEIVER_STANDALONE") || getppid() == parent)) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!ready && window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed()) {
            ready = true;
            file << "READY" << std::endl;
        }
        std::this_thread::sleep_for(2ms);
    }
}

namespace {

class X11MouseListenerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!test::Xvfb::installed())
            GTEST_SKIP() << "Xvfb is not installed";
        auto server = test::Xvfb::start();
        ASSERT_TRUE(server) << server.error().top();
        xvfb = std::move(*server);
        test::set_env("DISPLAY", xvfb->display().c_str());
        user = test::XClient::open(xvfb->display());
        ASSERT_TRUE(user);
        receiver.emplace(xvfb->display(), "ButtonReceiver.Window", RECEIVER_OUT,
                         test::home() / "buttons.txt");
        ASSERT_TRUE(receiver->ready()) << "the window never showed";
        user->move_pointer(640, 400);
    }

    void TearDown() override {
        if (listener)
            listener->shutdown();
        receiver.reset();
        user.reset();
        xvfb.reset();
    }

    // A listener that wants `codes` (and every button while `capturing`) and swallows what
    // `swallow` says; every event it sees is written down as "v3" (press of code 3) or "^3".
    void start(std::set<uint8_t> codes, bool swallow) {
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
        auto made = platform::create_x11_mouse_listener(std::move(hooks));
        ASSERT_TRUE(made) << made.error().top();
        listener = *made;
        // The grabs are in place once the listener has answered a round trip of ours: a
        // refresh asks for them again, and a click of the left button marks the moment.
        settle();
    }

    // Clicks the left button and waits for the window to get it: everything before has been
    // delivered (or swallowed) by then.
    std::vector<std::string> settle() {
        size_t before = receiver->lines(0, 0ms).size();
        user->click(1);
        auto got = receiver->lines(before + 2);
        EXPECT_EQ(got.size(), before + 2);
        std::vector<std::string> since(got.begin() + std::min(before, got.size()), got.end());
        if (since.size() >= 2 && since[since.size() - 2] == "press left" && since.back() == "release left")
            since.resize(since.size() - 2);
        return since;
    }

    std::vector<std::string> seen_now() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }

    test::DisplayVariable restore_display;
    std::unique_ptr<test::Xvfb> xvfb;
    std::unique_ptr<test::XClient> user;
    std::optional<test::ReceiverProcess> receiver;
    std::shared_ptr<platform::MouseButtonListener> listener;
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<bool> capturing{false};
    std::atomic<bool> ended{false};
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST_F(X11MouseListenerTest, BoundButtonsReachOnlyUsUnboundOnesTheLeftButtonAndTheWheelPass) {
    start({3}, /*swallow=*/true);  // code 3 = X button 8, back
    user->click(8);
    user->click(9);
    user->click(4);
    EXPECT_EQ(settle(), (std::vector<std::string>{"press forward", "release forward", "wheel"}));
    EXPECT_EQ(seen_now(), (std::vector<std::string>{"v3", "^3"}));
}

TEST_F(X11MouseListenerTest, WhatIsNotSwallowedAndWhatIsReplayedReachesTheWindowOnce) {
    start({3}, /*swallow=*/false);
    user->click(8);
    EXPECT_EQ(settle(), (std::vector<std::string>{"press back", "release back"}));
    EXPECT_EQ(seen_now(), (std::vector<std::string>{"v3", "^3"}));

    listener->replay(3, {{false}, {true}});
    EXPECT_EQ(settle(), (std::vector<std::string>{"press back", "release back"}));
    EXPECT_TRUE(seen_now().empty());  // a replay never comes back to us
}

TEST_F(X11MouseListenerTest, ClicksDuringAHeldBoundButtonArriveOnceItIsUp) {
    start({3}, /*swallow=*/true);
    user->button(8, true);
    ASSERT_TRUE(wait_until([&] { std::lock_guard l(mutex); return !seen.empty(); }));
    user->click(1);
    user->click(5);
    // A replay asked for while the button is down waits too, and keeps its order.
    listener->replay(4, {{false}, {true}});
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(receiver->lines(0, 0ms).empty());
    user->button(8, false);
    EXPECT_EQ(settle(), (std::vector<std::string>{"press left", "release left", "wheel",
                                                  "press forward", "release forward"}));
    EXPECT_EQ(seen_now(), (std::vector<std::string>{"v3", "^3"}));
}

TEST_F(X11MouseListenerTest, ACaptureGrabsTheMiddleAndEverySideButton) {
    start({}, /*swallow=*/true);
    capturing = true;
    listener->refresh_grabs();
    settle();
    for (unsigned x_button : {2u, 10u, 9u})
        user->click(x_button);
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(seen_now(), (std::vector<std::string>{"v2", "^2", "v5", "^5", "v4", "^4"}));

    capturing = false;
    listener->refresh_grabs();
    settle();
    user->click(2);
    EXPECT_EQ(settle(), (std::vector<std::string>{"press middle", "release middle"}));
}

TEST_F(X11MouseListenerTest, LosingTheDisplayEndsOnlyTheListener) {
    start({3}, /*swallow=*/true);
    receiver.reset();
    user.reset();
    xvfb->kill_now();
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    listener->replay(3, {{false}});
    listener->shutdown();
    xvfb.reset();
    SUCCEED() << "the process is still here";
}

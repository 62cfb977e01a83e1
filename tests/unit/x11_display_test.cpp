#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/x11_display.h"
#include "platform/linux/x11_hotkey_service.h"
#include "platform/linux/xtest_typer.h"
#include "support/test_home.h"
#include "support/xvfb.h"

// Xlib last: its macros clash with the names above.
#include <X11/Xlib.h>

using namespace sonvik;

namespace {

constexpr auto WAIT = std::chrono::seconds(5);

// A server of the test's own, named by DISPLAY; null (with the failure reported) when it
// does not start.
std::unique_ptr<test::Xvfb> server_on_display() {
    auto server = test::Xvfb::start();
    if (!server) {
        ADD_FAILURE() << server.error().top();
        return nullptr;
    }
    test::set_env("DISPLAY", (*server)->display().c_str());
    return std::move(*server);
}

}  // namespace

// Xlib's default would end this whole test process from the hot-key thread the moment the
// server goes away; instead each user of a connection stops on its own, and the handler
// hears of each connection's loss once, on the thread that found it: the second to find out
// may be the one that has to end the program there and then.
TEST(X11DisplayLoss, WorkersEndQuietlyAndEachConnectionReportsItsLossOnItsOwnThread) {
    if (!test::Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    test::DisplayVariable restore;
    auto server = server_on_display();
    ASSERT_TRUE(server);

    std::mutex mutex;
    std::vector<std::thread::id> reporters;
    std::promise<void> first;
    platform::linux_desktop::set_x11_display_lost_handler(
        [&](platform::linux_desktop::X11LossAftermath aftermath) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(aftermath, platform::linux_desktop::X11LossAftermath::CallsFail);
            reporters.push_back(std::this_thread::get_id());
            if (reporters.size() == 1)
                first.set_value();
        });

    auto service = platform::linux_desktop::create_x11_hotkey_service();
    ASSERT_TRUE(service) << service.error().top();
    ASSERT_TRUE((*service)->register_hotkey(0x8, 31, 1));  // Control+M
    auto typer = platform::linux_desktop::create_xtest_typer();
    ASSERT_TRUE(typer) << typer.error().top();
    auto notifications = std::async(std::launch::async, [s = *service] {
        while (s->next_notification()) {
        }
    });

    server.reset();

    // The hot-key thread finds out by itself and ends its notifications.
    ASSERT_EQ(notifications.wait_for(WAIT), std::future_status::ready);
    ASSERT_EQ(first.get_future().wait_for(WAIT), std::future_status::ready);
    EXPECT_FALSE((*service)->register_hotkey(0x8, 32, 2));

    // Typing afterwards is a failure, not a silent success, and this thread hears of it.
    auto typed = (*typer)->type_text("abc");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().top(), "与 X 显示服务器的连接已断开，未能输入文字");

    (*service)->shutdown();
    typer->reset();
    platform::linux_desktop::set_x11_display_lost_handler(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_EQ(reporters.size(), 2u);
    EXPECT_NE(reporters[0], std::this_thread::get_id());
    EXPECT_EQ(reporters[1], std::this_thread::get_id());
}

// Closing a connection is how the test fixtures and short-lived users end it, often after
// the server has gone. That is not a loss anyone goes on to meet, and the next connection,
// which may well get the same address, must not start out lost.
TEST(X11DisplayLoss, ClosingAConnectionWhoseServerIsGoneLeavesNothingBehind) {
    if (!test::Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = test::Xvfb::start();
    ASSERT_TRUE(server) << server.error().top();
    std::atomic<int> reports{0};
    platform::linux_desktop::set_x11_display_lost_handler(
        [&](platform::linux_desktop::X11LossAftermath) { ++reports; });

    platform::linux_desktop::X11Display display =
        platform::linux_desktop::open_x11_display((*server)->display().c_str());
    ASSERT_NE(display, nullptr);
    Display* address = display.get();
    server->reset();
    display.reset();

    EXPECT_FALSE(platform::linux_desktop::x11_display_lost(address));
    EXPECT_EQ(reports.load(), 0);
    platform::linux_desktop::set_x11_display_lost_handler(nullptr);
}

// Until XOpenDisplay has returned, a connection of ours has Xlib's own exit handler, which
// ends the process with exit() and no word: the handler must hear of the loss before that,
// on the thread that met it, and be told that Xlib exits once it returns, so that it can
// end the program its own way first.
TEST(X11DisplayLoss, AConnectionWithoutOurExitHandlerReportsItsLossFirst) {
    if (!test::Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = test::Xvfb::start();
    ASSERT_TRUE(server) << server.error().top();
    std::vector<std::pair<std::thread::id, platform::linux_desktop::X11LossAftermath>> reporters;
    platform::linux_desktop::set_x11_display_lost_handler(
        [&](platform::linux_desktop::X11LossAftermath aftermath) {
            reporters.emplace_back(std::this_thread::get_id(), aftermath);
        });

    const std::string name = (*server)->display();
    platform::linux_desktop::X11Display guarded =
        platform::linux_desktop::open_x11_display(name.c_str());
    ASSERT_NE(guarded, nullptr);
    platform::linux_desktop::X11Display plain(XOpenDisplay(name.c_str()));
    ASSERT_NE(plain, nullptr);
    // Xlib's exit() would end this test: this one returns, as if the handler had ended the
    // program first.
    XSetIOErrorExitHandler(
        plain.get(), [](Display*, void*) {}, nullptr);
    server->reset();
    XSync(plain.get(), False);

    EXPECT_EQ(reporters,
              (std::vector{std::pair{std::this_thread::get_id(),
                                     platform::linux_desktop::X11LossAftermath::XlibExits}}));
    EXPECT_TRUE(platform::linux_desktop::x11_display_lost(plain.get()));
    platform::linux_desktop::set_x11_display_lost_handler(nullptr);
}

// The check a fault handler makes while the toolkit sets up its connection: the server that
// the reachability check reached is there while it answers, and gone once it has been killed,
// although its number may already serve another server; without a connection to watch nothing
// is known.
TEST(X11DisplayLoss, TheServerProbeTellsTheServerItReachedHasGone) {
    if (!test::Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    test::DisplayVariable restore;
    auto server = server_on_display();
    ASSERT_TRUE(server);
    ASSERT_TRUE(platform::linux_desktop::x11_display_reachable());
    const platform::linux_desktop::X11ServerProbe probe;
    EXPECT_FALSE(probe.gone());
    // Handed on to the hot keys: still watched.
    auto hot_keys = platform::linux_desktop::connect_x11_display();
    ASSERT_TRUE(hot_keys);
    EXPECT_FALSE(probe.gone(100));
    server.reset();
    EXPECT_TRUE(probe.gone(2000));
    hot_keys->reset();

    test::set_env("DISPLAY", "remote.example:0");
    EXPECT_FALSE(platform::linux_desktop::x11_display_reachable());
    EXPECT_FALSE(platform::linux_desktop::X11ServerProbe().gone());
}

namespace {

// The sockets this process has open: each X connection is one.
int open_sockets() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with("socket:"))
            ++count;
    }
    return count;
}

}  // namespace

// Start-up asks whether there is a server before it makes the application, and opens a
// connection of its own for the hot keys soon after: the first connection serves both, and
// only once. One for another display, or one whose server has gone, serves nobody.
TEST(X11DisplayReachable, TheCheckKeepsItsConnectionForTheNextUserOfTheSameServer) {
    if (!test::Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    test::DisplayVariable restore;
    auto server = server_on_display();
    ASSERT_TRUE(server);
    const int before = open_sockets();

    ASSERT_TRUE(platform::linux_desktop::x11_display_reachable());
    EXPECT_EQ(open_sockets(), before + 1);
    auto first = platform::linux_desktop::connect_x11_display();
    ASSERT_TRUE(first) << first.error().top();
    EXPECT_EQ(open_sockets(), before + 1);
    auto second = platform::linux_desktop::connect_x11_display();
    ASSERT_TRUE(second) << second.error().top();
    EXPECT_EQ(open_sockets(), before + 2);
    EXPECT_NE(first->get(), second->get());
    first->reset();
    second->reset();

    auto other = server_on_display();
    ASSERT_TRUE(other);
    ASSERT_TRUE(platform::linux_desktop::x11_display_reachable());
    test::set_env("DISPLAY", server->display().c_str());
    auto elsewhere = platform::linux_desktop::connect_x11_display();
    ASSERT_TRUE(elsewhere) << elsewhere.error().top();
    EXPECT_STREQ(DisplayString(elsewhere->get()), server->display().c_str());
    elsewhere->reset();
    EXPECT_EQ(open_sockets(), before);

    // The kept connection's server goes. Its number is free for the next server to start
    // (another test's may take it at once), so a connection may well be had again; never the
    // one whose server has gone.
    ASSERT_TRUE(platform::linux_desktop::x11_display_reachable());
    server.reset();
    if (auto again = platform::linux_desktop::connect_x11_display()) {
        XSync(again->get(), False);
        EXPECT_FALSE(platform::linux_desktop::x11_display_lost(again->get()));
        EXPECT_EQ(open_sockets(), before + 1);
        again->reset();
    }
    EXPECT_EQ(open_sockets(), before);
}

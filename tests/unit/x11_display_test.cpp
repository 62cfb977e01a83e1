#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/x11_display.h"
#include "platform/linux/x11_hotkey_service.h"
#include "platform/linux/xtest_typer.h"
#include "support/test_home.h"
#include "support/xvfb.h"

using namespace sonvik;

namespace {

constexpr auto WAIT = std::chrono::seconds(5);

}  // namespace

// Xlib's default would end this whole test process from the hot-key thread the moment the
// server goes away; instead each user of a connection stops on its own and the handler hears
// of it once.
TEST(X11DisplayLoss, WorkersEndQuietlyAndTheHandlerRunsOnce) {
    if (!test::Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    test::DisplayVariable restore;
    auto server = test::Xvfb::start();
    ASSERT_TRUE(server) << server.error().top();
    test::set_env("DISPLAY", (*server)->display().c_str());

    std::atomic<int> calls{0};
    std::promise<std::thread::id> reporter;
    platform::set_x11_display_lost_handler([&] {
        if (calls.fetch_add(1) == 0)
            reporter.set_value(std::this_thread::get_id());
    });

    auto service = platform::create_x11_hotkey_service();
    ASSERT_TRUE(service) << service.error().top();
    ASSERT_TRUE((*service)->register_hotkey(0x8, 31, 1));  // Control+M
    auto typer = platform::create_xtest_typer();
    ASSERT_TRUE(typer) << typer.error().top();
    auto notifications = std::async(std::launch::async, [s = *service] {
        while (s->next_notification()) {
        }
    });

    server->reset();

    // The hot-key thread finds out by itself and ends its notifications.
    ASSERT_EQ(notifications.wait_for(WAIT), std::future_status::ready);
    auto reported = reporter.get_future();
    ASSERT_EQ(reported.wait_for(WAIT), std::future_status::ready);
    EXPECT_NE(reported.get(), std::this_thread::get_id());
    EXPECT_FALSE((*service)->register_hotkey(0x8, 32, 2));

    // Typing afterwards is a failure, not a silent success.
    auto typed = (*typer)->type_text("abc");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().top(), "与 X 显示服务器的连接已断开，未能输入文字");
    auto fresh = platform::open_x11_display();
    EXPECT_EQ(fresh, nullptr);

    (*service)->shutdown();
    typer->reset();
    EXPECT_EQ(calls.load(), 1);
}

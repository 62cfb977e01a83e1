#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "input/input.h"

using namespace sonvik;
using namespace std::chrono_literals;

namespace {

// Records what it was asked to type; fails on demand.
class FakeTyper final : public platform::TextTyper {
public:
    explicit FakeTyper(std::vector<std::string>& typed, bool fail) : typed_(typed), fail_(fail) {}
    core::Status type_text(std::string_view utf8) override {
        if (fail_)
            return core::fail("event source lost");
        typed_.emplace_back(utf8);
        return {};
    }

private:
    std::vector<std::string>& typed_;
    bool fail_;
};

class TypeIntoFocused : public testing::Test {
protected:
    void install() {
        input::install_text_typer_factory(
            "Fake", [this]() -> core::Result<std::shared_ptr<platform::TextTyper>> {
                ++created;
                if (refuse_creation)
                    return core::fail("not allowed to post input events");
                auto typer = std::make_shared<FakeTyper>(typed, fail_typing);
                last = typer;
                return typer;
            });
    }
    void TearDown() override { input::install_text_typer_factory("XTest", nullptr); }

    int created = 0;
    bool refuse_creation = false;
    bool fail_typing = false;
    std::vector<std::string> typed;
    std::weak_ptr<platform::TextTyper> last;
};

}  // namespace

TEST_F(TypeIntoFocused, EmptyTextSucceedsWithoutCreatingATyper) {
    install();
    EXPECT_TRUE(input::type_into_focused(""));
    EXPECT_EQ(created, 0);
}

TEST_F(TypeIntoFocused, HandsTheWholeTextOverInOneCallAndDropsTheTyper) {
    install();
    const std::string text = "第一行\n\tHello, 世界！😀";
    ASSERT_TRUE(input::type_into_focused(text));
    EXPECT_EQ(typed, std::vector<std::string>{text});
    EXPECT_TRUE(last.expired());
    ASSERT_TRUE(input::type_into_focused("again"));
    EXPECT_EQ(created, 2);
}

TEST_F(TypeIntoFocused, ACreationFailureIsTheInitialisationErrorAndIsRetriedNextTime) {
    install();
    refuse_creation = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = input::type_into_focused("你好");
        ASSERT_FALSE(result);
        EXPECT_EQ(
            result.error().top(),
            "Fake 初始化失败: not allowed to post input events（macOS .app 需授予辅助功能权限）");
    }
    EXPECT_EQ(created, 2);
    EXPECT_TRUE(typed.empty());
}

TEST_F(TypeIntoFocused, WithoutAnInstalledTyperNothingIsTyped) {
    auto result = input::type_into_focused("abc");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top(),
              "XTest 初始化失败: 没有可用的键盘输入模拟（macOS .app 需授予辅助功能权限）");
}

TEST_F(TypeIntoFocused, ATypingFailureIsReportedWithTheTypersReason) {
    install();
    fail_typing = true;
    auto result = input::type_into_focused("abc");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top(),
              "输入模拟失败: event source lost（请确认焦点在目标输入框且已授予辅助功能权限）");
    EXPECT_EQ(result.error().root(), "event source lost");
}

TEST(TypingQueue, RunsJobsOneAtATimeInTheirOrderOffTheCallersThread) {
    std::mutex mutex;
    std::vector<std::string> events;
    std::set<std::thread::id> threads;
    std::atomic<int> running = 0;
    bool overlapped = false;
    std::promise<void> all_done;
    {
        input::TypingQueue queue;
        for (int i = 0; i < 5; ++i)
            queue.enqueue([&, i] {
                overlapped = overlapped || running.fetch_add(1) != 0;
                std::this_thread::sleep_for(20ms);
                {
                    std::lock_guard lock(mutex);
                    events.push_back(std::to_string(i));
                    threads.insert(std::this_thread::get_id());
                }
                running.fetch_sub(1);
                if (i == 4)
                    all_done.set_value();
            });
        ASSERT_EQ(all_done.get_future().wait_for(5s), std::future_status::ready);
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(events, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(TypingQueue, ClosingWaitsForTheRunningJobAndDropsTheWaitingOnes) {
    std::atomic<bool> started = false, finished = false, second_ran = false;
    {
        input::TypingQueue queue;
        queue.enqueue([&] {
            started = true;
            std::this_thread::sleep_for(200ms);
            finished = true;
        });
        queue.enqueue([&] { second_ran = true; });
        while (!started)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(finished);
    EXPECT_FALSE(second_ran);
}

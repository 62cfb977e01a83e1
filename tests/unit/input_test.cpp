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
#include "support/log_capture.h"
#include "support/wait.h"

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

// Typers are counted by the thread that made them: the program's own typing queue may still
// hold a text an earlier test left there, and its thread then makes that text's typer through
// whatever factory is installed by the time it gets to it.
class TypeIntoFocused : public testing::Test {
protected:
    void install() {
        input::install_text_typer_factory(
            "Fake", [this]() -> core::Result<std::shared_ptr<platform::TextTyper>> {
                {
                    std::lock_guard lock(mutex);
                    made.push_back({std::this_thread::get_id(), std::chrono::steady_clock::now()});
                }
                if (refuse_creation)
                    return core::fail("not allowed to post input events");
                auto typer = std::make_shared<FakeTyper>(typed, fail_typing);
                last = typer;
                return typer;
            });
    }
    void TearDown() override { input::install_text_typer_factory("XTest", nullptr); }

    struct Made {
        std::thread::id thread;
        std::chrono::steady_clock::time_point at;
    };
    // The typers made on `thread`, by default the test's own.
    std::vector<Made> made_on(std::thread::id thread = std::this_thread::get_id()) {
        std::lock_guard lock(mutex);
        std::vector<Made> found;
        for (const Made& m : made)
            if (m.thread == thread)
                found.push_back(m);
        return found;
    }

    std::mutex mutex;
    std::vector<Made> made;
    bool refuse_creation = false;
    bool fail_typing = false;
    std::vector<std::string> typed;
    std::weak_ptr<platform::TextTyper> last;
};

}  // namespace

TEST_F(TypeIntoFocused, EmptyTextSucceedsWithoutCreatingATyper) {
    install();
    EXPECT_TRUE(input::type_into_focused(""));
    // Nothing typeable is as good as nothing.
    EXPECT_TRUE(input::type_into_focused("\x1b\x03\u202e"));
    EXPECT_TRUE(made_on().empty());
}

// Speech has no control keys: what a polishing answer carries of them is dropped before any
// text is typed, and what shapes text stays.
TEST(TypeableText, DropsControlsAndKeepsWhatShapesText) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain 中文 😀", "plain 中文 😀"},
        {"tab\there\nline", "tab\there\nline"},
        {"crlf\r\nlone\rend\r", "crlf\nlone\nend\n"},
        {"\r\r\n", "\n\n"},
        // ESC, ^C, ^D, ^U, ^Z, NUL, backspace, form feed
        {"notes\x1b:!id > FILE\ri", "notes:!id > FILE\ni"},
        {"a\x03"
         "b\x04"
         "c\x15"
         "d\x1a"
         "e",
         "abcde"},
        {std::string("x\0y\bz\fw", 7), "xyzw"},
        {"del\x7f", "del"},
        // C1: U+0080, CSI U+009B, U+009F
        {"\u0080a\u009b31mb\u009f", "a31mb"},
        // embeddings, overrides and isolates
        {"\u202aa\u202bb\u202cc\u202dd\u202ee", "abcde"},
        {"\u2066a\u2067b\u2068c\u2069", "abc"},
        // ZWNJ, ZWJ, the directional marks, variation selectors
        {"\u200c\u200d\u200e\u200f", "\u200c\u200d\u200e\u200f"},
        {"👩\u200d💻 ✌\ufe0f 葛\U000e0100", "👩\u200d💻 ✌\ufe0f 葛\U000e0100"},
        // not UTF-8: left for the typer to refuse
        {"a\xff\x1b"
         "b",
         "a\xff"
         "b"},
    };
    for (const auto& [given, typed] : cases)
        EXPECT_EQ(input::typeable_text(given), typed) << given;
}

TEST_F(TypeIntoFocused, HandsTheWholeTextOverInOneCallAndDropsTheTyper) {
    install();
    const std::string text = "第一行\n\tHello, 世界！😀";
    ASSERT_TRUE(input::type_into_focused(text));
    EXPECT_EQ(typed, std::vector<std::string>{text});
    EXPECT_TRUE(last.expired());
    ASSERT_TRUE(input::type_into_focused("again"));
    EXPECT_EQ(made_on().size(), 2u);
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
    EXPECT_EQ(made_on().size(), 2u);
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
            queue.enqueue(std::to_string(i), [&, i](const std::string& text) {
                overlapped = overlapped || running.fetch_add(1) != 0;
                std::this_thread::sleep_for(20ms);
                {
                    std::lock_guard lock(mutex);
                    events.push_back(text);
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

TEST(TypingQueue, ClosingWaitsForTheRunningJobAndLogsTheTextsItDrops) {
    test::LogLines log("sonvik::input");
    std::atomic<bool> started = false, finished = false, second_ran = false;
    {
        input::TypingQueue queue;
        queue.enqueue("第一段", [&](const std::string&) {
            started = true;
            std::this_thread::sleep_for(200ms);
            finished = true;
        });
        queue.enqueue("第二段", [&](const std::string&) { second_ran = true; });
        EXPECT_TRUE(test::wait_until([&] { return started.load(); }));
    }
    EXPECT_TRUE(finished);
    EXPECT_FALSE(second_ran);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN 未能确认输入的文字（9 字节）: 第二段"});
}

// A text waits in the queue for its moment, and a quit while it waits finds it there.
// A queued text's typer is made while the text waits out its delay, off the road to its first
// character, and it is the one that types the text.
TEST_F(TypeIntoFocused, AQueuedTextsTyperIsMadeDuringItsDelayAndTypesIt) {
    install();
    std::promise<core::Status> done;
    std::thread::id typing_thread;
    input::TypingQueue queue;
    const auto queued = std::chrono::steady_clock::now();
    queue.enqueue(
        "早 hello",
        [&](const std::string& text) {
            typing_thread = std::this_thread::get_id();
            done.set_value(input::type_into_focused(text));
        },
        1s);
    auto status = done.get_future();
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(status.get());
    const std::vector<Made> typers = made_on(typing_thread);
    ASSERT_EQ(typers.size(), 1u);
    EXPECT_LT(typers[0].at - queued, 1s) << "made only once the delay was over";
    EXPECT_EQ(typed, std::vector<std::string>{"早 hello"});
}

TEST(TypingQueue, AJobStartsAfterItsDelayAndAQuitBeforeThenLogsIt) {
    test::LogLines log("sonvik::input");
    {
        std::promise<std::chrono::steady_clock::time_point> ran;
        input::TypingQueue queue;
        const auto queued = std::chrono::steady_clock::now();
        queue.enqueue(
            "稍后", [&](const std::string&) { ran.set_value(std::chrono::steady_clock::now()); },
            200ms);
        auto started = ran.get_future();
        ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
        EXPECT_GE(started.get() - queued, 200ms);
        // The queue's end waits for the job that runs, so the quit below meets only the
        // text that waits.
    }

    std::atomic<bool> late_ran = false;
    input::TypingQueue queue;
    queue.enqueue(
        "等待中", [&](const std::string&) { late_ran = true; }, 10s);
    queue.abandon();
    EXPECT_FALSE(late_ran);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN 未能确认输入的文字（9 字节）: 等待中"});
}

// The quit ends the process without waiting for the typing thread: whatever it would still
// have typed is in the log, and nothing queued afterwards is typed.
TEST(TypingQueue, AnAbandonedQueueTypesNothingMoreAndLogsEachText) {
    test::LogLines log("sonvik::input");
    std::promise<void> typing, release;
    std::atomic<int> ran = 0;
    input::TypingQueue queue;
    queue.enqueue("正在输入", [&](const std::string&) {
        typing.set_value();
        release.get_future().wait();
    });
    queue.enqueue("排队中", [&](const std::string&) { ++ran; });
    typing.get_future().wait();
    queue.abandon();
    queue.enqueue("晚到的", [&](const std::string&) { ++ran; });
    release.set_value();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN 文字仍在输入中，可能没有输入完: 正在输入",
                               "WARN 未能确认输入的文字（9 字节）: 排队中",
                               "WARN 未能确认输入的文字（9 字节）: 晚到的",
                           }));
    EXPECT_EQ(ran, 0);
}

/*
 * Exercises the core helpers in memory: error context chains, the channel between threads, limits
 * on JSON nesting, and text excerpts. The tests share no state and can run in any order. Where a
 * size or depth limit is involved, the inputs mostly sit on either side of it, so an off-by-one
 * change shows up here.
 */
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/error.h"
#include "core/json_limits.h"
#include "core/text.h"

using namespace sonvik;
using namespace sonvik::core;

TEST(Error, TopIsOutermostContextAndChainJoinsAll) {
    Error e("connection refused");
    EXPECT_EQ(e.top(), "connection refused");
    // Each context wraps what is already there, so the last one added becomes top() and is printed
    // first by chain(), while root() stays the original cause. Formatting an Error gives just the
    // top text.
    e.context("下载失败").context("安装模型失败");
    EXPECT_EQ(e.top(), "安装模型失败");
    EXPECT_EQ(e.root(), "connection refused");
    EXPECT_EQ(e.chain(), "安装模型失败: 下载失败: connection refused");
    EXPECT_EQ(fmt::format("{}", e), "安装模型失败");
}

TEST(Error, ContextOnResultOnlyTouchesFailures) {
    Result<int> ok = 3;
    EXPECT_EQ(*context(ok, "x"), 3);
    Result<int> bad = fail("inner {}", 7);
    auto wrapped = context(bad, "outer");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chain(), "outer: inner 7");
}

TEST(Channel, FifoAcrossThreadsAndDropsAfterReceiverGone) {
    auto [tx, rx] = channel<int>();
    // The thread gets a copy of the sender and the test keeps the original, so the channel is
    // still open when it has been drained. The empty result after 1000 values therefore means
    // "nothing queued", not "closed".
    std::thread producer([tx = tx] {
        for (int i = 0; i < 1000; ++i)
            tx.send(i);
    });
    // try_recv does not wait, so everything must have been sent before the reading loop starts.
    producer.join();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(rx.try_recv(), i);
    EXPECT_EQ(rx.try_recv(), std::nullopt);

    { auto dropped = std::move(rx); }
    // The receiver was moved into a block that has ended, so send reports that nobody can take the
    // value.
    EXPECT_FALSE(tx.send(1));
}

TEST(Channel, RecvEndsWhenEverySenderIsGone) {
    auto [tx, rx] = channel<int>();
    // The sender is moved, not copied: one left in the test would keep the channel open, and the
    // second recv below would wait forever.
    std::thread t([tx = std::move(tx)]() mutable {
        tx.send(5);
        Sender<int> gone = std::move(tx);
    });
    // A value queued before the last sender went away is still delivered; the end is reported
    // after it.
    EXPECT_EQ(rx.recv(), 5);
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
}

TEST(JsonLimits, NestingIsCountedOutsideStringsOnly) {
    // The flag says whether the text nests deeper than 3. Arrays and objects count alike: an
    // object in an object holding an array is exactly 3 and passes, and one more level inside that
    // array makes 4.
    const std::pair<std::string, bool> cases[] = {
        {"[[[]]]", false},
        {"[[[[]]]]", true},
        {R"({"a":{"b":[1]}})", false},
        {R"({"a":{"b":[{}]}})", true},
        {R"(["[[[[[[", "\"[[[[[["])", false},  // brackets in strings, an escaped quote
        {"[[[],[],[]],[[]]]", false},          // siblings do not add up
        {"1", false},
    };
    for (const auto& [text, deeper] : cases)
        EXPECT_EQ(core::json_nests_deeper_than(text, 3), deeper) << text;

    auto refused = core::parse_json<nlohmann::json>(std::string(200, '[') + std::string(200, ']'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().top(), "JSON 嵌套超过 128 层");
    // The limit is inclusive: 128 levels still parse.
    EXPECT_TRUE(core::parse_json<nlohmann::json>(std::string(128, '[') + std::string(128, ']')));
    // The reader's own description of a fault is shortened: it quotes the token it stopped at.
    auto bad = core::parse_json<nlohmann::json>("\"" + std::string(100'000, 'a') + "\x01\"");
    ASSERT_FALSE(bad);
    // The raw control character makes the string invalid only after 100,000 bytes, so quoting the
    // whole token would far exceed this bound.
    EXPECT_LT(bad.error().top().size(), 400u);

    EXPECT_EQ(core::json_kind(nlohmann::json::parse(R"({"a":1,"b":2})")), "object of 2 keys");
    EXPECT_EQ(core::json_kind(nlohmann::json::parse("[[1],2,3]")), "array of 3 items");
    // Strings are measured in bytes: two characters of three bytes each.
    EXPECT_EQ(core::json_kind(nlohmann::json("你好")), "string of 6 bytes");
    EXPECT_EQ(core::json_kind(nlohmann::json(1.5)), "number");
    EXPECT_EQ(core::json_kind(nlohmann::json()), "null");
}

TEST(Text, AnExcerptIsCutWhereACharacterBegins) {
    EXPECT_EQ(text::excerpt("short", 300), "short");
    EXPECT_EQ(text::excerpt("abcdef", 4), "abcd…（共 6 字节）");
    // "你" is three bytes: a cut inside the second one keeps only the first.
    EXPECT_EQ(text::excerpt("你好你好", 5), "你…（共 12 字节）");
    // The default limit is 300 bytes, and the note giving the full size is added on top of it.
    EXPECT_EQ(text::excerpt(std::string(1'000'000, 'x')).size(),
              300 + std::string("…（共 1000000 字节）").size());
}

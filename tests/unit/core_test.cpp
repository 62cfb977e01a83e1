#include <thread>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/error.h"

using namespace sonvik::core;

TEST(Error, TopIsOutermostContextAndChainJoinsAll) {
    Error e("connection refused");
    EXPECT_EQ(e.top(), "connection refused");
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
    std::thread producer([tx = tx] {
        for (int i = 0; i < 1000; ++i)
            tx.send(i);
    });
    producer.join();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(rx.try_recv(), i);
    EXPECT_EQ(rx.try_recv(), std::nullopt);

    { auto dropped = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

TEST(Channel, RecvEndsWhenEverySenderIsGone) {
    auto [tx, rx] = channel<int>();
    std::thread t([tx = std::move(tx)]() mutable {
        tx.send(5);
        Sender<int> gone = std::move(tx);
    });
    EXPECT_EQ(rx.recv(), 5);
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
}

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "latency/latency.h"
#include "support/log_capture.h"

using namespace sonvik;
using namespace std::chrono_literals;

namespace {

// Runs one handler that keeps the UI thread busy for `busy`, then lets the loop turn once
// more, so that the stretch has ended.
void run_busy_handler(std::chrono::milliseconds busy) {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        const auto until = std::chrono::steady_clock::now() + busy;
        while (std::chrono::steady_clock::now() < until) {
        }
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
    });
    loop.exec();
}

// The longest stall the watch logged, in milliseconds.
std::optional<double> longest_stall(const test::LogLines& log) {
    std::optional<double> longest;
    const std::string prefix = "DEBUG UI thread stalled ";
    for (const std::string& line : log.lines())
        if (line.starts_with(prefix)) {
            const double ms = std::stod(line.substr(prefix.size()));
            longest = std::max(longest.value_or(0), ms);
        }
    return longest;
}

}  // namespace

// The watch sees a handler that holds the UI thread up, from the loop's own timing, and stops
// with its owner: the loop then waits as it did before.
TEST(StallWatch, LogsAStretchOfWorkAndEndsWithItsOwner) {
    test::LogLines log("sonvik::latency");
    auto owner = std::make_unique<QObject>();
    latency::watch_thread_stalls(owner.get(), 8.0);
    run_busy_handler(60ms);
    std::optional<double> stall = longest_stall(log);
    ASSERT_TRUE(stall) << "no stall logged";
    EXPECT_GE(*stall, 60.0);
    EXPECT_LT(*stall, 5000.0);

    owner.reset();
    const size_t before = log.lines().size();
    run_busy_handler(60ms);
    EXPECT_EQ(log.lines().size(), before) << "the watch outlived its owner";

    // A new owner watches again.
    owner = std::make_unique<QObject>();
    latency::watch_thread_stalls(owner.get(), 8.0);
    run_busy_handler(30ms);
    EXPECT_GT(log.lines().size(), before);
}

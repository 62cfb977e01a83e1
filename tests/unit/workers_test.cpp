#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.h"
#include "core/workers.h"
#include "support/wait.h"

using namespace sonvik;
using namespace std::chrono;

// The quit: a worker that watches its token ends at once, one that cannot stop (a model half
// loaded) is let go at the deadline and named, and nothing new starts afterwards.
TEST(Workers, StopEndsWhatCanStopAndLetsGoOfTheRestAtTheDeadline) {
    core::Workers workers;
    std::atomic<bool> watcher_ended{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(workers.start("watcher", [&](std::stop_token stop) {
        while (!stop.stop_requested())
            std::this_thread::sleep_for(milliseconds(1));
        watcher_ended = true;
    }));
    ASSERT_TRUE(workers.start("stubborn", [released](std::stop_token) { released.wait(); }));
    ASSERT_TRUE(workers.start("quick", [](std::stop_token) {}));
    EXPECT_TRUE(workers.any_running());

    const auto began = steady_clock::now();
    auto left = workers.stop_all(began + milliseconds(300));
    const auto took = steady_clock::now() - began;
    EXPECT_EQ(left, std::vector<std::string>{"stubborn"});
    EXPECT_TRUE(watcher_ended);
    EXPECT_GE(took, milliseconds(290));
    EXPECT_LT(took, milliseconds(900));
    EXPECT_TRUE(workers.stopping());
    EXPECT_TRUE(workers.any_running());

    bool ran = false;
    EXPECT_FALSE(workers.start("late", [&](std::stop_token) { ran = true; }));
    release.set_value();
    EXPECT_TRUE(test::wait_until([&] { return !workers.any_running(); }));
    EXPECT_FALSE(ran);
}

// A further quit signal gives up the wait at once; with nothing running there is no wait.
TEST(Workers, StopGivesUpWhenAskedAndReturnsAtOnceWhenNothingRuns) {
    core::Workers idle;
    auto began = steady_clock::now();
    EXPECT_TRUE(idle.stop_all(began + seconds(5)).empty());
    EXPECT_LT(steady_clock::now() - began, milliseconds(100));

    core::Workers workers;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(workers.start("stubborn", [released](std::stop_token) { released.wait(); }));
    std::atomic<bool> give_up{false};
    std::thread signal([&] {
        std::this_thread::sleep_for(milliseconds(100));
        give_up = true;
    });
    began = steady_clock::now();
    EXPECT_EQ(workers.stop_all(began + seconds(10), [&] { return give_up.load(); }).size(), 1u);
    EXPECT_LT(steady_clock::now() - began, seconds(1));
    signal.join();
    release.set_value();
    EXPECT_TRUE(test::wait_until([&] { return !workers.any_running(); }));
}

// The model check's child is ended when the quit stops its worker, stopped child or not,
// instead of running out its time limit.
TEST(Workers, StopEndsAChildProcessAtOnce) {
    for (bool stopped_child : {false, true}) {
        SCOPED_TRACE(stopped_child ? "child stopped with SIGSTOP" : "child running");
        std::stop_source stop;
        core::ProcessOptions options;
        options.time_limit = seconds(60);
        options.stop = stop.get_token();
        const std::string script = stopped_child ? "kill -STOP $$; sleep 60" : "sleep 60";
        std::thread quit([&] {
            std::this_thread::sleep_for(milliseconds(200));
            stop.request_stop();
        });
        const auto began = steady_clock::now();
        auto run = core::run_process({"/bin/sh", "-c", script}, options);
        const auto took = steady_clock::now() - began;
        quit.join();
        EXPECT_FALSE(run);
        EXPECT_LT(took, seconds(2));
    }
    // Requested before the start: the child does not get to run.
    std::stop_source stop;
    stop.request_stop();
    core::ProcessOptions options;
    options.stop = stop.get_token();
    const auto began = steady_clock::now();
    EXPECT_FALSE(core::run_process({"/bin/sh", "-c", "sleep 60"}, options));
    EXPECT_LT(steady_clock::now() - began, seconds(1));
}

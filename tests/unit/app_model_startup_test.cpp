#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/model_startup.h"
#include "core/workers.h"
#include "support/stub_backend.h"
#include "support/wait.h"

using namespace sonvik;
using namespace std::chrono;

namespace {

using test::StubBackend;

// A gate a step waits at until the test opens it.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    void open() { promise.set_value(); }
    bool wait_stoppable(std::stop_token stop) const {
        while (future.wait_for(milliseconds(1)) != std::future_status::ready)
            if (stop.stop_requested())
                return false;
        return true;
    }
};

// What the steps did, in order.
struct Record {
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return steps;
    }
};

// A dictation's wait on its own thread: whether it has returned, and with what.
struct Waiter {
    std::atomic<int> result{-1};
    std::thread thread;
    explicit Waiter(app::ModelLoads& loads)
        : thread([this, &loads] { result = loads.wait() ? 1 : 0; }) {}
    ~Waiter() { thread.join(); }
    bool returned_within(milliseconds limit) {
        return test::wait_until([this] { return result >= 0; }, limit);
    }
};

}  // namespace

// A dictation that ends during the check waits for as long as the check takes, and goes on
// only once the backend is in place; a load asked for meanwhile (a model activated) follows
// the one under way, and the dictation waits for it too.
TEST(ModelLoads, ADictationWaitsUntilEveryLoadAskedForHasSettled) {
    core::Workers workers;
    app::ModelLoads loads(workers);
    Record record;
    Gate check_gate, reload_gate;
    std::shared_ptr<asr::AsrBackend> installed;
    loads.start({
        .check = [&](std::stop_token stop) { return check_gate.wait_stoppable(stop); },
        .load = [&] { return std::make_shared<StubBackend>(); },
        .settle =
            [&](std::shared_ptr<asr::AsrBackend> b) {
                installed = b;
                record.add("start-up settled");
            },
    });
    EXPECT_TRUE(loads.pending());
    Waiter dictation(loads);
    loads.start({
        .check = {},
        .load =
            [&] {
                reload_gate.future.wait();
                return std::make_shared<StubBackend>();
            },
        .settle = [&](std::shared_ptr<asr::AsrBackend>) { record.add("reload settled"); },
    });
    EXPECT_FALSE(dictation.returned_within(milliseconds(300)));
    check_gate.open();
    EXPECT_FALSE(dictation.returned_within(milliseconds(200)));
    EXPECT_EQ(record.get(), std::vector<std::string>{"start-up settled"});
    EXPECT_TRUE(installed);
    reload_gate.open();
    ASSERT_TRUE(dictation.returned_within(seconds(5)));
    EXPECT_EQ(dictation.result, 1);
    EXPECT_EQ(record.get(), (std::vector<std::string>{"start-up settled", "reload settled"}));
    EXPECT_FALSE(loads.pending());
    EXPECT_TRUE(workers.stop_all(steady_clock::now() + seconds(1)).empty());
}

// The quit during the check: the check is stopped, nothing is loaded or handed on, the
// waiting dictation is let go at once, and the worker has ended by the time the quit looks.
TEST(ModelLoads, TheQuitStopsTheCheckAndLetsTheWaitingDictationGo) {
    core::Workers workers;
    app::ModelLoads loads(workers);
    Record record;
    Gate never;
    std::atomic<bool> checking{false};
    loads.start({
        .check =
            [&](std::stop_token stop) {
                checking = true;
                return never.wait_stoppable(stop);
            },
        .load =
            [&] {
                record.add("loaded");
                return std::make_shared<StubBackend>();
            },
        .settle = [&](std::shared_ptr<asr::AsrBackend>) { record.add("settled"); },
    });
    Waiter dictation(loads);
    while (!checking)
        std::this_thread::sleep_for(milliseconds(1));
    const auto began = steady_clock::now();
    EXPECT_TRUE(workers.stop_all(began + seconds(1)).empty());
    EXPECT_LT(steady_clock::now() - began, milliseconds(300));
    ASSERT_TRUE(dictation.returned_within(milliseconds(300)));
    EXPECT_EQ(dictation.result, 0);
    EXPECT_TRUE(record.get().empty());
    // A dictation that ends after the quit has emptied the queue is not told a model is there.
    EXPECT_FALSE(loads.wait());
    loads.start({.check = {}, .load = {}, .settle = [&](auto) { record.add("after the quit"); }});
    EXPECT_FALSE(loads.pending());
    EXPECT_TRUE(record.get().empty());
    never.open();
}

// The quit during the load itself, which cannot stop: it is not waited for, the dictation is
// let go, and what the load gives once it ends is handed to nobody.
TEST(ModelLoads, TheQuitDoesNotWaitForALoadAndNothingIsHandedOnAfterIt) {
    core::Workers workers;
    app::ModelLoads loads(workers);
    Record record;
    Gate load_gate;
    std::atomic<bool> loading{false};
    std::atomic<bool> load_returned{false};
    loads.start({
        .check = {},
        .load =
            [&] {
                loading = true;
                load_gate.future.wait();
                load_returned = true;
                return std::make_shared<StubBackend>();
            },
        .settle = [&](std::shared_ptr<asr::AsrBackend>) { record.add("settled"); },
    });
    Waiter dictation(loads);
    while (!loading)
        std::this_thread::sleep_for(milliseconds(1));
    const auto began = steady_clock::now();
    EXPECT_EQ(workers.stop_all(began + milliseconds(200)), std::vector<std::string>{"model-load"});
    EXPECT_LT(steady_clock::now() - began, milliseconds(700));
    ASSERT_TRUE(dictation.returned_within(milliseconds(300)));
    EXPECT_EQ(dictation.result, 0);
    load_gate.open();
    while (workers.any_running())
        std::this_thread::sleep_for(milliseconds(1));
    EXPECT_TRUE(load_returned);
    EXPECT_TRUE(record.get().empty());
}

#include "app/model_startup.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/spawn.h"

namespace sonvik::app {

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable settled;
    bool pending = false;
    bool ending = false;
    std::thread worker;
};

// Never destroyed: a process that ends without quitting (a lost display) leaves the worker
// unjoined, which a destroyed std::thread would turn into std::terminate.
State& state() {
    static State* instance = new State;
    return *instance;
}

bool ending() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.ending;
}

}  // namespace

void start_model_startup(ModelStartupSteps steps) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.ending || s.worker.joinable())
        return;
    s.pending = true;
    s.worker = core::spawn("model-startup", [steps = std::move(steps)] {
        steps.check();
        std::shared_ptr<asr::AsrBackend> backend;
        if (!ending())
            backend = steps.load();
        steps.settle(std::move(backend));
        State& s = state();
        {
            std::lock_guard lock(s.mutex);
            s.pending = false;
        }
        s.settled.notify_all();
    });
}

bool model_startup_pending() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.pending;
}

bool wait_for_model_startup(std::chrono::milliseconds limit) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return s.settled.wait_for(lock, limit, [&] { return !s.pending; });
}

void end_model_startup() {
    State& s = state();
    std::thread worker;
    {
        std::lock_guard lock(s.mutex);
        s.ending = true;
        worker = std::move(s.worker);
    }
    if (worker.joinable())
        worker.join();
}

}  // namespace sonvik::app

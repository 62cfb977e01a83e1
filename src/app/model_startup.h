#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "asr/asr_backend.h"

namespace sonvik::core {
class Workers;
}

namespace sonvik::app {

// The speech model's loads: the installed model's check and load at start-up, and the load of
// a model activated after its download. Each runs on a worker of the run: hashing every file,
// a test load in a child process and the load itself take seconds with a real model, which
// the UI thread must never spend. A dictation that ends meanwhile waits for them instead of
// finding no model, for as long as they take; the quit does not wait for them.

struct ModelLoadSteps {
    // Runs first, when given; false when it was stopped (the quit): nothing more runs then.
    std::function<bool(std::stop_token)> check;
    // The backend to use; none when there is none.
    std::function<std::shared_ptr<asr::AsrBackend>()> load;
    // Runs on the worker with what `load` gave, unless the quit came first. Dictations that
    // wait are let go once it has returned.
    std::function<void(std::shared_ptr<asr::AsrBackend>)> settle;
};

class ModelLoads {
public:
    // The loads run on `workers`, whose stop is the quit.
    explicit ModelLoads(core::Workers& workers) : workers_(workers) {}

    // Starts the steps on a worker, or after the load under way when there is one. From this
    // call on, dictations wait until `settle` has returned. Nothing starts once the quit has
    // begun.
    void start(ModelLoadSteps steps);

    // Whether a load (with its check) is under way or waiting for its turn.
    bool pending();

    // Blocks while a load is pending. False when the quit ended the wait first.
    bool wait();

private:
    void work_through_queue(std::stop_token stop);

    core::Workers& workers_;
    std::mutex mutex_;
    std::condition_variable_any settled_;
    // Loads asked for and not yet settled: the one under way and those after it.
    std::deque<ModelLoadSteps> queue_;
    bool worker_running_ = false;
};

// The program's loads, on the run's workers.
ModelLoads& model_loads();

}  // namespace sonvik::app

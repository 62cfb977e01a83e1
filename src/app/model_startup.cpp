#include "app/model_startup.h"

#include "core/workers.h"

namespace sonvik::app {

namespace {

// Settles one load; false when the quit came first.
bool run_steps(const ModelLoadSteps& steps, std::stop_token stop) {
    if (steps.check && !steps.check(stop))
        return false;
    if (stop.stop_requested())
        return false;
    std::shared_ptr<asr::AsrBackend> backend = steps.load ? steps.load() : nullptr;
    // What it loaded dies with the process: nothing is handed on once the quit has begun.
    if (stop.stop_requested())
        return false;
    if (steps.settle)
        steps.settle(std::move(backend));
    return true;
}

}  // namespace

void ModelLoads::work_through_queue(std::stop_token stop) {
    for (;;) {
        ModelLoadSteps steps;
        {
            std::lock_guard lock(mutex_);
            steps = queue_.front();
        }
        const bool settled = run_steps(steps, stop);
        std::lock_guard lock(mutex_);
        if (settled)
            queue_.pop_front();
        else
            queue_.clear();
        settled_.notify_all();
        if (queue_.empty()) {
            worker_running_ = false;
            return;
        }
    }
}

void ModelLoads::start(ModelLoadSteps steps) {
    std::lock_guard lock(mutex_);
    if (workers_.stopping())
        return;
    queue_.push_back(std::move(steps));
    if (worker_running_)
        return;
    worker_running_ =
        workers_.start("model-load", [this](std::stop_token stop) { work_through_queue(stop); });
    if (!worker_running_)
        queue_.clear();
}

bool ModelLoads::pending() {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
}

bool ModelLoads::wait() {
    std::unique_lock lock(mutex_);
    const bool settled = settled_.wait(lock, workers_.stop_token(), [&] { return queue_.empty(); });
    // The quit clears the queue of what it stopped: that settled nothing.
    return settled && !workers_.stopping();
}

ModelLoads& model_loads() {
    // A load that the quit let go keeps the process from running exit handlers (main), so this
    // is destroyed only once nothing uses it.
    static ModelLoads loads(core::workers());
    return loads;
}

}  // namespace sonvik::app

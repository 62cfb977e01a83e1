#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "asr/asr_backend.h"

namespace sonvik::app {

// The installed model's check and load at start-up, on a worker of its own: hashing every
// file, a test load in a child process and the load itself take seconds with a real model.
// A dictation that ends meanwhile waits for them instead of finding no model.

struct ModelStartupSteps {
    std::function<void()> check;
    // The backend of the model that passed the check; none when there is none.
    std::function<std::shared_ptr<asr::AsrBackend>()> load;
    // Runs on the worker with what `load` gave (none when quitting came first). Dictations
    // that wait are let go once it has returned.
    std::function<void(std::shared_ptr<asr::AsrBackend>)> settle;
};

// Starts the worker. From this call on, dictations wait until `settle` has returned.
void start_model_startup(ModelStartupSteps steps);

// Whether the check or the load is under way.
bool model_startup_pending();

// Blocks while the check or the load is under way, for at most `limit`. False when they
// were still under way at the limit.
bool wait_for_model_startup(std::chrono::milliseconds limit);

// Quitting: the worker skips the load when it has not begun it, and is joined, so that
// nothing it uses is destroyed under it. Returns once the worker has ended.
void end_model_startup();

}  // namespace sonvik::app

#pragma once

#include <functional>
#include <string>
#include <thread>

namespace sonvik::core {

// Starts a named thread. A thread that cannot be started is a broken invariant: the program
// ends with "failed to spawn thread" rather than carry on without the work it would do.
std::thread spawn(std::string name, std::function<void()> body);

// The same, for a thread that no object owns: it is one of the run's workers (core/workers.h),
// which the quit ends. Once the quit has begun, nothing starts: false.
bool spawn_detached(std::string name, std::function<void()> body);

}  // namespace sonvik::core

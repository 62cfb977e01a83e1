#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace sonvik::core {

// The threads that work for one run of the program and belong to no object that would join
// them: the start-up work, the model's loads, the probes, the background fetches. Each gets a
// stop token. The quit asks them all to stop and waits a moment for those that can; those that
// cannot stop at once (a model half loaded, a request in flight) are left to end with the
// process, which then ends without running what would destroy the things they still use.
class Workers {
public:
    Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Leaves threads still running to the process's end rather than end it with them.
    ~Workers();

    // Starts `body` on a named thread of its own. A thread that cannot be started ends the
    // program ("failed to spawn thread"). Once the quit has begun nothing new starts: false.
    bool start(std::string name, std::function<void(std::stop_token)> body);

    // Asks every thread to stop, then waits until all have ended, `deadline` has passed or
    // `give_up` says so (polled). Returns the names of those still running, which are let go.
    std::vector<std::string> stop_all(std::chrono::steady_clock::time_point deadline,
                                      const std::function<bool()>& give_up = {});

    // Whether stop_all has begun.
    bool stopping() const;
    // Requested when stop_all begins: for a wait elsewhere that must end with the run.
    std::stop_token stop_token() const;
    // Whether any thread of the set is still running.
    bool any_running() const;
    // The names of those still running.
    std::vector<std::string> running() const;

private:
    // Shared with the threads, so that one let go at the quit still has where to say it ended.
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The program's one set.
Workers& workers();

}  // namespace sonvik::core

#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace sonvik::core {

struct ProcessOptions {
    // Added to (or replacing in) the environment children get (core/child_environment.h:
    // ours without the API key and the loader's variables), e.g. {"LC_ALL", "C"}.
    std::vector<std::pair<std::string, std::string>> environment = {};
    // A child still running after this long is killed, together with whatever it started in
    // its process group, and reaped; the run then fails.
    std::chrono::milliseconds time_limit = std::chrono::seconds(10);
    // A stop requested while the child runs ends it the same way; the run then fails.
    std::stop_token stop = {};
};

struct ProcessOutput {
    // The exit status; none when a signal ended the child.
    std::optional<int> exit_code;
    // The signal that ended the child, 0 when it exited.
    int signal = 0;
    std::string stdout_text;
    std::string stderr_text;

    bool success() const { return exit_code == 0; }
};

// Runs `arguments[0]` (looked up in PATH unless it holds a '/') with the rest as its
// arguments, exactly as given: no shell ever sees them. Standard input is /dev/null;
// standard output and error are captured whole. Fails when the program cannot be started
// or runs over the time limit; a child that runs to its end is a success whatever its exit
// status, which the caller judges.
Result<ProcessOutput> run_process(const std::vector<std::string>& arguments,
                                  const ProcessOptions& options = {});

}  // namespace sonvik::core

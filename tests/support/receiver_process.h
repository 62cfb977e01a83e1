#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/wait.h"

namespace sonvik::test {

// The lines of a text file; none when it cannot be read.
std::vector<std::string> read_lines(const std::filesystem::path& path);

// A program on the virtual display in a process of its own, like the programs the user works
// in: by default this test binary again, running only the test case `test_name`, which writes
// "READY" and then its lines to the file that the variable `out_variable` names.
// The receiver's own side, in the test case that ReceiverProcess runs: serves the event loop
// while the test that started it lives, within `limit` in case that one is killed hard, and
// writes "READY" to `out` once `ready` first holds.
void serve_receiver(std::ostream& out, const std::function<bool()>& ready,
                    std::chrono::milliseconds limit);

class ReceiverProcess {
public:
    ReceiverProcess(const std::string& display, const std::string& test_name,
                    const char* out_variable, std::filesystem::path out);
    // Any other program (looked up on PATH) that writes the same lines to that file.
    ReceiverProcess(const std::string& display, std::vector<std::string> command,
                    const char* out_variable, std::filesystem::path out);
    ~ReceiverProcess();
    ReceiverProcess(const ReceiverProcess&) = delete;
    ReceiverProcess& operator=(const ReceiverProcess&) = delete;

    // Its lines after READY, once `count` of them are there; what there is after the
    // timeout otherwise.
    std::vector<std::string> lines(size_t count, std::chrono::milliseconds timeout = WAIT_LIMIT);
    bool ready(std::chrono::milliseconds timeout = WAIT_LIMIT);

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

}  // namespace sonvik::test

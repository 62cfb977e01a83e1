#include "support/quiet_fork.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/wait.h"

namespace sonvik::test {

namespace {

// Whether every thread but the caller is asleep; one that has ended meanwhile is no longer
// listed, or its file can no longer be read.
bool others_asleep() {
    const std::string self = std::to_string(::syscall(SYS_gettid));
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        if (task.path().filename() == self)
            continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The state follows the name, which is in parentheses and may hold anything.
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos || name_end + 2 >= line.size() ||
            line[name_end + 2] != 'S')
            return false;
    }
    return true;
}

}  // namespace

pid_t fork_when_others_sleep() {
    const auto give_up = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!others_asleep() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ::fork();
}

}  // namespace sonvik::test

#include "support/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/wait.h"

namespace sonvik::test {

bool thread_asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the name, which is in parentheses and may hold anything.
    const size_t end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
           line[end_of_name + 2] == 'S';
}

pid_t fork_when_others_sleep() {
    const std::string self = std::to_string(::syscall(SYS_gettid));
    // A thread that has ended meanwhile is not read: the next look no longer lists it.
    (void)wait_until([&] {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            const std::string tid = task.path().filename();
            if (tid != self && !thread_asleep(static_cast<pid_t>(std::stoi(tid))))
                return false;
        }
        return true;
    });
    return ::fork();
}

}  // namespace sonvik::test

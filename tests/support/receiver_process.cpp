#include "support/receiver_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string_view>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>

extern char** environ;

namespace sonvik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void serve_receiver(std::ostream& out, const std::function<bool()>& ready,
                    std::chrono::milliseconds limit) {
    bool said_ready = false;
    const pid_t parent = getppid();
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < limit.count() && getppid() == parent) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!said_ready && ready()) {
            said_ready = true;
            out << "READY" << std::endl;
        }
        std::this_thread::sleep_for(2ms);
    }
}

ReceiverProcess::ReceiverProcess(const std::string& display, const std::string& test_name,
                                 const char* out_variable, fs::path out)
    : ReceiverProcess(display,
                      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test_name},
                      out_variable, std::move(out)) {}

ReceiverProcess::ReceiverProcess(const std::string& display, std::vector<std::string> command,
                                 const char* out_variable, fs::path out)
    : out_(std::move(out)) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with("DISPLAY=") && !entry.starts_with("QT_QPA_PLATFORM="))
            env.emplace_back(entry);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back(std::string(out_variable) + "=" + out_.string());
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : command)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
}

ReceiverProcess::~ReceiverProcess() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

std::vector<std::string> ReceiverProcess::lines(size_t count, std::chrono::milliseconds timeout) {
    std::vector<std::string> got;
    wait_until(
        [&] {
            got = read_lines(out_);
            if (!got.empty() && got.front() == "READY")
                got.erase(got.begin());
            return got.size() >= count;
        },
        timeout);
    return got;
}

bool ReceiverProcess::ready(std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            auto all = read_lines(out_);
            return !all.empty() && all.front() == "READY";
        },
        timeout);
}

}  // namespace sonvik::test

/*
 * Runs an Xvfb process for a test and ties its life to an object. Starting it spawns the program
 * with a pipe, over which the server reports the display number it chose; that number becomes the
 * DISPLAY name. From the spawn on, the object owns the process, so dropping it on a failed start
 * also ends and reaps the child. The fixture builds on this: server first, then the client
 * connection, and the reverse at the end.
 */
#include "support/xvfb.h"
#include "support/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_home.h"

extern char** environ;

namespace sonvik::test {

namespace fs = std::filesystem;

namespace {

// Tries the PATH entries in order and returns the first executable match, or an empty string.
// Empty entries are skipped: "/a::/b" tries /a and then /b.
std::string find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty())
            continue;
        std::string candidate = std::string(dir) + "/" + std::string(name);
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Waits up to `timeout` for the child to end; true when it has been reaped.
bool reap(pid_t pid) {
    // ECHILD means there is no such child left to wait for, which counts as ended; otherwise the
    // wait would run to its limit.
    return wait_until([&] {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        return done == pid || (done < 0 && errno == ECHILD);
    });
}

}  // namespace

bool Xvfb::installed() {
    return !find_on_path("Xvfb").empty();
}

core::Result<std::unique_ptr<Xvfb>> Xvfb::start(const std::vector<std::string>& extra_args) {
    std::string program = find_on_path("Xvfb");
    if (program.empty())
        return core::fail("Xvfb is not installed");

    int fds[2];
    // Both ends close on exec, so the server keeps just the copy that dup2 makes under child_fd.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return core::fail("pipe: errno {}", errno);
    // dup2 onto the same number would keep close-on-exec set.
    int child_fd = fds[1] == 3 ? 4 : 3;
    std::string child_fd_text = std::to_string(child_fd);
    fs::path log = home() / "xvfb.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the opening of descriptor 1, so that stderr goes to the log as well.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, fds[1], child_fd);

    std::vector<std::string> args = {program,       "-displayfd", child_fd_text, "-screen", "0",
                                     "1280x800x24", "-nolisten",  "tcp",         "-noreset"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end open, a server that dies early would give no end of file, and
    // the read would wait out the deadline.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return core::fail("cannot start Xvfb: error {}", spawned);
    }
    std::unique_ptr<Xvfb> server(new Xvfb(pid, ""));

    // Xvfb writes the display number once it accepts connections.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The number may arrive in pieces, so reading goes on until a newline, end of file, an error
    // or the shared deadline.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[32];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, static_cast<size_t>(n));
        if (number.find('\n') != std::string::npos)
            break;
    }
    close(fds[0]);
    if (size_t end = number.find('\n'); end != std::string::npos) {
        // "99\n" becomes ":99".
        server->display_ = ":" + number.substr(0, end);
        return server;
    }
    return core::fail("Xvfb did not come up: {}", read_file(log));
}

void Xvfb::kill_now() {
    kill(pid_, SIGKILL);
}

void Xvfb::pause() {
    kill(pid_, SIGSTOP);
}

void Xvfb::resume() {
    kill(pid_, SIGCONT);
}

Xvfb::~Xvfb() {
    // SIGTERM stays pending in a server that is still paused, so that one ends by the SIGKILL
    // after the first wait.
    kill(pid_, SIGTERM);
    if (!reap(pid_)) {
        kill(pid_, SIGKILL);
        reap(pid_);
    }
}

void XvfbTest::SetUp() {
    if (!Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = Xvfb::start();
    ASSERT_TRUE(server) << server.error().top();
    xvfb = std::move(*server);
    set_env("DISPLAY", xvfb->display().c_str());
    user = XClient::open(xvfb->display());
    ASSERT_TRUE(user) << "cannot connect to " << xvfb->display();
}

void XvfbTest::TearDown() {
    // Either pointer may be null after a skipped or failed SetUp; reset then does nothing.
    user.reset();
    xvfb.reset();
}

}  // namespace sonvik::test

// Switches an install root to a new version once the program that asked for it has exited,
// then starts the program again. Started by the version that runs now, never by a package.
//
//   sonvik-update-helper --root R --to VERSION --wait-pid PID
//
// It holds R/update.lock until it starts the program, so a copy started in the meantime
// leaves at once instead of running the version being replaced. The switch itself is one
// rename of a new "current" link over the old one: whatever happens, "current" names a
// complete version.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "update_framework/version_rule.h"

namespace {

constexpr int WAIT_MS = 30'000;

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000;
}

// True once the process is gone, false when it is still there after the wait.
bool wait_for_exit(pid_t pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ESRCH)
            return true;
        // No pidfd on this kernel: ask every 50 ms.
        const long end = now_ms() + WAIT_MS;
        while (now_ms() < end) {
            if (kill(pid, 0) != 0 && errno == ESRCH)
                return true;
            usleep(50'000);
        }
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, WAIT_MS);
    } while (rc < 0 && errno == EINTR);
    close(fd);
    return rc > 0;
}

// The installer's marker is a regular file it made itself; a link in its place is no marker.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void start_current(const std::string& root) {
    const std::string program = root + "/current/bin/sonvik";
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    std::fprintf(stderr, "sonvik-update-helper: cannot start %s: %s\n", program.c_str(),
                 std::strerror(errno));
    std::exit(1);
}

bool switch_to(const std::string& root, const std::string& version) {
    if (!is_regular_file(root + "/versions/" + version + "/.complete"))
        return false;
    const std::string next = root + "/current.new";
    unlink(next.c_str());
    if (symlink(("versions/" + version).c_str(), next.c_str()) != 0)
        return false;
    if (rename(next.c_str(), (root + "/current").c_str()) != 0) {
        unlink(next.c_str());
        return false;
    }
    const int marker = open((root + "/first-run-" + version).c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (marker >= 0)
        close(marker);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, version;
    long pid = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--root")
            root = argv[i + 1];
        else if (name == "--to")
            version = argv[i + 1];
        else if (name == "--wait-pid")
            pid = std::strtol(argv[i + 1], nullptr, 10);
    }
    if (root.empty() || root.front() != '/' ||
        !sonvik::update_framework::is_version_text(version) || pid <= 0) {
        std::fputs("usage: sonvik-update-helper --root DIR --to VERSION --wait-pid PID\n", stderr);
        return 2;
    }
    // Our own session, so the end of the program's session does not take the helper along.
    setsid();
    std::signal(SIGHUP, SIG_IGN);

    // The program holds the lock until it has exited, so the wait for the lock is also the
    // wait for the program, and ends the same way: a program still there after the time
    // limit keeps its version.
    struct sigaction on_alarm {};
    on_alarm.sa_handler = [](int) {};  // no SA_RESTART: the alarm interrupts flock
    sigaction(SIGALRM, &on_alarm, nullptr);
    const int lock = open((root + "/update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    alarm(WAIT_MS / 1000);
    const bool locked = lock >= 0 && flock(lock, LOCK_EX) == 0;
    alarm(0);
    if (!locked) {
        std::fprintf(stderr, "sonvik-update-helper: cannot lock %s\n", root.c_str());
        return 1;
    }
    // A program that does not end keeps running its version; switching under it is no option.
    if (!wait_for_exit(static_cast<pid_t>(pid))) {
        std::fputs("sonvik-update-helper: the program did not exit; nothing switched\n", stderr);
        return 1;
    }
    if (!switch_to(root, version))
        std::fprintf(stderr,
                     "sonvik-update-helper: cannot switch to %s; starting the installed version\n",
                     version.c_str());
    start_current(root);
}

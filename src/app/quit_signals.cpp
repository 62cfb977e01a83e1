#include "app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "app/app.h"

namespace sonvik::app {

namespace {

int signal_pipe[2] = {-1, -1};
std::atomic<bool> QUITTING{false};
std::atomic<bool> CUT_SHORT{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

void on_signal(int) {
    // Only async-signal-safe work here: a lock-free flag, and the pipe that wakes the loop.
    const int saved = errno;
    if (QUITTING.load())
        CUT_SHORT.store(true);
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void catch_quit_signals() {
    // Inherited as ignored by nothing we start: children get every disposition at its default.
    ::signal(SIGPIPE, SIG_IGN);
    if (signal_pipe[0] >= 0 || ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &action, nullptr);
}

void quit_on_caught_signals() {
    if (signal_pipe[0] < 0)
        return;
    // The pipe already holds a byte for a signal caught earlier: the notifier fires at once.
    auto* notifier =
        new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char buffer[16];
        while (::read(signal_pipe[0], buffer, sizeof buffer) > 0) {
        }
        quit();
    });
}

void quitting_begins() {
    QUITTING = true;
}

bool quit_cut_short() {
    return CUT_SHORT.load();
}

}  // namespace sonvik::app

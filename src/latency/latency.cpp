#include "latency/latency.h"

#include <chrono>

#include <QAbstractEventDispatcher>
#include <QObject>
#include <QThread>
#include <QTimer>

#include "core/shared_library.h"
#include "logger.h"

namespace sonvik::latency {

namespace {

const logger::Target LOG{"sonvik::latency"};

void log_stall(double ms) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    LOG.debug("UI thread stalled {:.1f} ms {}.{:03}", ms, us / 1000, us % 1000);
}

// What the watch needs of GLib, whose main loop Qt's event dispatcher runs on the UI thread
// (GLib is loaded already, by Qt): the function through which the loop waits.
namespace glib {
struct MainContext;
struct PollFd {
    int fd;
    unsigned short events;
    unsigned short revents;
};
using PollFunction = int (*)(PollFd*, unsigned, int);
struct Functions {
    MainContext* (*g_main_context_default)() = nullptr;
    PollFunction (*g_main_context_get_poll_func)(MainContext*) = nullptr;
    void (*g_main_context_set_poll_func)(MainContext*, PollFunction) = nullptr;
};
}  // namespace glib

// The UI thread's own stretches of work, timed where its event loop stops waiting and where
// it waits again: a stall costs two readings of the clock, and an idle loop is never woken.
struct LoopWatch {
    glib::Functions functions;
    glib::MainContext* context = nullptr;
    glib::PollFunction waited = nullptr;
    double threshold_ms = 0;
    std::chrono::steady_clock::time_point busy_since{};
};
LoopWatch* LOOP_WATCH = nullptr;  // the UI thread's only

int watched_poll(glib::PollFd* fds, unsigned count, int timeout) {
    using namespace std::chrono;
    LoopWatch& watch = *LOOP_WATCH;
    if (watch.busy_since != steady_clock::time_point{}) {
        const double busy =
            duration<double, std::milli>(steady_clock::now() - watch.busy_since).count();
        if (busy > watch.threshold_ms)
            log_stall(busy);
    }
    const int ready = watch.waited(fds, count, timeout);
    watch.busy_since = steady_clock::now();
    return ready;
}

// Whether the UI thread's loop is GLib's, with the wait hooked; false leaves it as it was.
bool watch_glib_loop(QObject* owner, double threshold_ms) {
    auto* dispatcher = QAbstractEventDispatcher::instance(owner->thread());
    if (LOOP_WATCH || !dispatcher || !dispatcher->inherits("QEventDispatcherGlib"))
        return false;
    auto library = core::SharedLibrary::open("libglib-2.0.so.0");
    if (!library)
        return false;
    glib::Functions functions;
    library->bind(functions.g_main_context_default, "g_main_context_default")
        .bind(functions.g_main_context_get_poll_func, "g_main_context_get_poll_func")
        .bind(functions.g_main_context_set_poll_func, "g_main_context_set_poll_func");
    if (!library->status())
        return false;
    // Qt runs the main thread's loop on GLib's default context.
    glib::MainContext* context = functions.g_main_context_default();
    glib::PollFunction waited = functions.g_main_context_get_poll_func(context);
    if (!context || !waited)
        return false;
    LOOP_WATCH = new LoopWatch{functions, context, waited, threshold_ms, {}};
    functions.g_main_context_set_poll_func(context, &watched_poll);
    QObject::connect(owner, &QObject::destroyed, [] {
        LOOP_WATCH->functions.g_main_context_set_poll_func(LOOP_WATCH->context, LOOP_WATCH->waited);
        delete std::exchange(LOOP_WATCH, nullptr);
    });
    return true;
}

// Another event loop: a timer that should fire every few milliseconds, late by the stall. It
// wakes the thread 250 times a second.
void watch_with_timer(QObject* owner, double threshold_ms) {
    using namespace std::chrono;
    constexpr int PERIOD_MS = 4;
    auto* timer = new QTimer(owner);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(PERIOD_MS);
    QObject::connect(
        timer, &QTimer::timeout, timer, [threshold_ms, last = steady_clock::now()]() mutable {
            const auto now = steady_clock::now();
            const double late = duration<double, std::milli>(now - last).count() - PERIOD_MS;
            last = now;
            if (late > threshold_ms)
                log_stall(late);
        });
    timer->start();
}

}  // namespace

void mark(std::string_view step) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    LOG.debug("{} {}.{:03}", step, us / 1000, us % 1000);
}

bool marking() {
    return logger::get("sonvik::latency")->should_log(spdlog::level::debug);
}

void watch_thread_stalls(QObject* owner, double threshold_ms) {
    if (!watch_glib_loop(owner, threshold_ms))
        watch_with_timer(owner, threshold_ms);
}

}  // namespace sonvik::latency

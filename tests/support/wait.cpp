/*
 * Polls a condition until it holds or a deadline passes, handling Qt events in between on the
 * application's thread. watch_loop_until() adds a timer whose ticks arrive through that same
 * polling.
 */
#include "support/wait.h"

#include <algorithm>
#include <thread>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace sonvik::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QCoreApplication* app = QCoreApplication::instance();
    const bool on_app_thread = app && app->thread() == QThread::currentThread();
    // The condition comes before the deadline, so even a zero limit checks it once.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (on_app_thread)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() returns at once when nothing is pending; the sleep keeps this from
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

LoopWatch watch_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    LoopWatch watch;
    QTimer tick;
    auto last = std::chrono::steady_clock::now();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        // `last` starts before the timer, so the wait for the first tick counts too.
        watch.longest_gap = std::max(watch.longest_gap, now - last);
        last = now;
        ++watch.ticks;
    });
    tick.start(10);
    watch.done = wait_until(done, limit);
    return watch;
}

}  // namespace sonvik::test

#include "latency/latency.h"

#include <chrono>

#include <QObject>
#include <QTimer>

#include "logger.h"

namespace sonvik::latency {

namespace {

const logger::Target LOG{"sonvik::latency"};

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
    using namespace std::chrono;
    constexpr int kPeriodMs = 4;
    auto* timer = new QTimer(owner);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(kPeriodMs);
    QObject::connect(
        timer, &QTimer::timeout, timer, [threshold_ms, last = steady_clock::now()]() mutable {
            const auto now = steady_clock::now();
            const double late = duration<double, std::milli>(now - last).count() - kPeriodMs;
            last = now;
            if (late > threshold_ms) {
                auto us =
                    duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
                LOG.debug("UI thread stalled {:.1f} ms {}.{:03}", late, us / 1000, us % 1000);
            }
        });
    timer->start();
}

}  // namespace sonvik::latency

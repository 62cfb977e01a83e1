#include "latency/latency.h"

#include <chrono>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "logger.h"

namespace sonvik::latency {

namespace {

const logger::Target LOG{"sonvik::latency"};

// Removes itself after the first paint: every later event would pay for the check.
class FirstPaint final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            mark("first window painted");
            QCoreApplication::instance()->removeEventFilter(this);
            deleteLater();
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

void mark(std::string_view step) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    LOG.debug("{} {}.{:03}", step, us / 1000, us % 1000);
}

void mark_first_paint(QCoreApplication& app) {
    // Only when the marks are logged at all: nobody else needs the filter.
    if (!logger::get("sonvik::latency")->should_log(spdlog::level::debug))
        return;
    app.installEventFilter(new FirstPaint(&app));
}

}  // namespace sonvik::latency

#include "app/after_first_paint.h"

#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

namespace sonvik::app {

namespace {

// Watches every event until the first paint, then takes itself out: every later event
// would pay for the check.
class FirstPaintWaiter final : public QObject {
public:
    FirstPaintWaiter(QCoreApplication& application, std::function<void()> work,
                     std::chrono::milliseconds longest)
        : QObject(&application), work_(std::move(work)) {
        application.installEventFilter(this);
        QTimer::singleShot(longest, this, [this] { run(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            QCoreApplication::instance()->removeEventFilter(this);
            // The window is being painted now: the work waits until it is on the screen.
            QMetaObject::invokeMethod(this, [this] { run(); }, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void run() {
        if (done_)
            return;
        done_ = true;
        QCoreApplication::instance()->removeEventFilter(this);
        deleteLater();
        work_();
    }

    std::function<void()> work_;
    bool painted_ = false;
    bool done_ = false;
};

}  // namespace

void after_first_paint(QCoreApplication& application, bool window_shown,
                       std::function<void()> work, std::chrono::milliseconds longest) {
    if (window_shown)
        new FirstPaintWaiter(application, std::move(work), longest);
    else
        QTimer::singleShot(0, &application, std::move(work));
}

}  // namespace sonvik::app

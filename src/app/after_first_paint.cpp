#include "app/after_first_paint.h"

#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace sonvik::app {

namespace {

class FirstPaintWatch final : public QObject {
public:
    FirstPaintWatch(QCoreApplication& application, std::function<void()> at_paint)
        : QObject(&application), at_paint_(std::move(at_paint)) {
        application.installEventFilter(this);
    }
    ~FirstPaintWatch() override {
        if (auto* application = QCoreApplication::instance())
            application->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && at_paint_) {
            QCoreApplication::instance()->removeEventFilter(this);
            deleteLater();
            std::exchange(at_paint_, nullptr)();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> at_paint_;
};

}  // namespace

QObject* on_first_paint(QCoreApplication& application, std::function<void()> at_paint) {
    return new FirstPaintWatch(application, std::move(at_paint));
}

void after_first_paint(QCoreApplication& application, bool window_shown, std::function<void()> work,
                       std::chrono::milliseconds longest) {
    if (!window_shown) {
        QTimer::singleShot(0, &application, std::move(work));
        return;
    }
    // Whichever comes first, the paint or the longest wait, runs the work and ends the
    // watch, which every event of the application would otherwise still pass through; the
    // other finds the work gone.
    struct Pending {
        std::function<void()> work;
        QPointer<QObject> watch;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(work), nullptr});
    auto run = [pending] {
        if (!pending->work)
            return;
        delete pending->watch.data();
        std::exchange(pending->work, nullptr)();
    };
    // The window is being painted when the watch fires: the work waits until it is on the
    // screen.
    pending->watch = on_first_paint(application, [&application, run] {
        QMetaObject::invokeMethod(&application, run, Qt::QueuedConnection);
    });
    QTimer::singleShot(longest, &application, run);
}

}  // namespace sonvik::app

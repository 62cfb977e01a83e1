#include "dock_icon/dock_icon.h"

#include <atomic>
#include <memory>

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "core/process_state.h"
#include "logger.h"
#include "platform/desktop.h"

namespace sonvik::dock_icon {

namespace {

const logger::Target LOG{"sonvik::app"};
std::atomic<bool> DOCK_ICON_HIDDEN{true};
// The filter stays on the application; only the choice goes back.
const bool RESETS = core::register_reset([] { DOCK_ICON_HIDDEN = true; });

// The desktop's stand-in for the Dock: while the icon is to be hidden, every window we open
// stays out of the task bar, as long as a tray host shows the program's icon. Without one,
// a window out of the task bar could not be reached once minimised, so it stays in. The
// hint is sent once the window is mapped, and again as it is minimised, for a tray host
// that has gone away since.
bool keep_out_of_task_bar() {
    return DOCK_ICON_HIDDEN && QSystemTrayIcon::isSystemTrayAvailable();
}

class TaskbarPolicyFilter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !widget->isWindow() || widget->windowType() != Qt::Window)
            return false;
        const bool minimised = event->type() == QEvent::WindowStateChange && widget->isMinimized();
        if (event->type() == QEvent::Show || minimised) {
            QPointer<QWidget> window = widget;
            QTimer::singleShot(0, this, [window] {
                if (window && window->isVisible())
                    platform::desktop()->set_skip_taskbar(window->winId(), keep_out_of_task_bar());
            });
        }
        return false;
    }
};

}  // namespace

void apply_policy(bool hide) {
    static bool filter_installed = false;
    if (!filter_installed && qApp) {
        qApp->installEventFilter(new TaskbarPolicyFilter(qApp));
        filter_installed = true;
    }
    DOCK_ICON_HIDDEN = hide;
    // Brings the application forward through the window the user is in: activating every
    // window in turn would hand the focus to whichever came last.
    QWidget* front = QApplication::activeWindow();
    std::shared_ptr<platform::Desktop> desktop = platform::desktop();
    const bool skip = keep_out_of_task_bar();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window->windowType() != Qt::Window)
            continue;
        desktop->set_skip_taskbar(window->winId(), skip);
        if (!front)
            front = window;
    }
    if (front)
        front->activateWindow();
    LOG.info("Dock 图标策略: {}", hide ? "隐藏" : "显示");
}

bool hidden() {
    return DOCK_ICON_HIDDEN;
}

}  // namespace sonvik::dock_icon

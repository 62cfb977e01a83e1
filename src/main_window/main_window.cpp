/*
 * Tracks the settings window through a weak pointer in shared, locked state and passes texts to it
 * through a queue. init_global() has to run before open(), which otherwise returns without a
 * window. A pushed text is queued first and then the window is told to render; it draws texts
 * through take_pending_notification, which open() hands it at creation.
 */
#include "main_window/main_window.h"

#include <QApplication>

#include "components/main_window/index.h"
#include "core/process_state.h"
#include "history/history.h"
#include "ui/window_util.h"

namespace sonvik::main_window {

namespace {

// A function-local static is built on first use, so callers do not depend on the initialisation
// order of globals.
DisplaySizeSource& display_size_source() {
    static DisplaySizeSource source = ui::primary_display_size;
    return source;
}

// Copies the pointer out under the lock, so callers work on the window without holding it. Null
// means no state, no window yet, or one already destroyed.
QPointer<QWidget> current_window() {
    auto state = GlobalMainWindowState.get();
    if (!state)
        return {};
    return state->with([](MainWindowState& s) { return s.window; });
}

const bool RESETS = core::register_reset([] {
    GlobalMainWindowState.set(nullptr);
    GlobalMainWindowNotificationState.set(nullptr);
    set_display_size_source(nullptr);
});

}  // namespace

void init_global() {
    GlobalMainWindowState.set(std::make_shared<core::Locked<MainWindowState>>());
    GlobalMainWindowNotificationState.set(
        std::make_shared<core::Locked<MainWindowNotificationState>>());
}

QRect window_bounds(std::optional<QSize> display) {
    return QRect(ui::centred_origin(display, WINDOW_SIZE, QPoint(200, 200)), WINDOW_SIZE);
}

void set_display_size_source(DisplaySizeSource source) {
    // An empty function selects the default, since calling an empty std::function in open() would
    // throw.
    display_size_source() =
        source ? std::move(source) : DisplaySizeSource(ui::primary_display_size);
}

bool is_open() {
    QPointer<QWidget> window = current_window();
    // A closed window is deleted on the next pass of the event loop; until then it is
    // already hidden, and hidden counts as gone.
    return window && window->isVisible();
}

void open() {
    auto state = GlobalMainWindowState.get();
    if (!state)
        return;
    if (is_open()) {
        QWidget* window = current_window();
        // A minimised window would stay in the task bar however it is raised.
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        ui::present(window);
        return;
    }
    // A dictation stored while the window is open counts at once: the window renders again.
    history::on_record_inserted([] {
        // Queued, so the render runs later in the application object's thread, whichever thread
        // stored the record.
        QMetaObject::invokeMethod(
            qApp, [] { notify_if_open(); }, Qt::QueuedConnection);
    });
    QWidget* window = components::main_window::create_window(take_pending_notification);
    // The source is asked at each opening. A 1920x1080 display puts the 820x620 window at (550,
    // 230).
    window->setGeometry(window_bounds(display_size_source()()));
    state->with([&](MainWindowState& s) { s.window = window; });
    ui::present(window);
    components::main_window::focus_view(window);
}

void notify_if_open() {
    if (QPointer<QWidget> window = current_window())
        components::main_window::notify(window);
}

void push_notification_if_open(const std::string& message) {
    if (!is_open())
        return;
    if (auto notifications = GlobalMainWindowNotificationState.get())
        notifications->with([&](MainWindowNotificationState& n) { n.pending.push_back(message); });
    // The queue's lock is already released here; rendering can call take_pending_notification,
    // which takes it again.
    notify_if_open();
}

std::optional<std::string> take_pending_notification() {
    auto notifications = GlobalMainWindowNotificationState.get();
    if (!notifications)
        return std::nullopt;
    return notifications->with([](MainWindowNotificationState& n) -> std::optional<std::string> {
        if (n.pending.empty())
            return std::nullopt;
        std::string text = std::move(n.pending.front());
        n.pending.pop_front();
        return text;
    });
}

}  // namespace sonvik::main_window

#include "main_window/main_window.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/window_util.h"

namespace sonvik::main_window {

void init_global() {
    GlobalMainWindowState.set(std::make_shared<core::Locked<MainWindowState>>());
    GlobalMainWindowNotificationState.set(
        std::make_shared<core::Locked<MainWindowNotificationState>>());
}

namespace {

// The settings sections arrive with the main window itself; until then the window only
// says where it will be.
QWidget* create_window() {
    auto* window = new QWidget();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Sonvik 设置"));
    window->resize(720, 480);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(QStringLiteral("Sonvik 设置")));
    ui::add_close_window_action(window);
    ui::center_on_primary_display(window);
    return window;
}

}  // namespace

void open() {
    auto state = GlobalMainWindowState.get();
    if (!state) return;
    QWidget* window = state->with([](MainWindowState& s) {
        if (!s.window) s.window = create_window();
        return s.window.data();
    });
    ui::present(window);
}

void notify_if_open() {
    auto state = GlobalMainWindowState.get();
    if (!state) return;
    QPointer<QWidget> window = state->with([](MainWindowState& s) { return s.window; });
    if (window) window->update();
}

void push_notification_if_open(const std::string& text) {
    auto state = GlobalMainWindowState.get();
    auto notifications = GlobalMainWindowNotificationState.get();
    if (!state || !notifications) return;
    bool open = state->with([](MainWindowState& s) { return !s.window.isNull(); });
    if (!open) return;
    notifications->with([&](MainWindowNotificationState& n) { n.pending.push_back(text); });
    notify_if_open();
}

}  // namespace sonvik::main_window

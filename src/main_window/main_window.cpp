#include "main_window/main_window.h"

#include "ui/window_util.h"

namespace sonvik::main_window {

void init_global() {
    GlobalMainWindowState.set(std::make_shared<core::Locked<MainWindowState>>());
    GlobalMainWindowNotificationState.set(
        std::make_shared<core::Locked<MainWindowNotificationState>>());
}

void open() {
    auto state = GlobalMainWindowState.get();
    if (!state) return;
    // The settings sections arrive with the main window itself; until then the window only
    // says what it will be.
    auto [window, created] = ui::ensure_window(*state, [] {
        QWidget* w = ui::create_text_window(QStringLiteral("Sonvik 设置"),
                                            QStringLiteral("Sonvik 设置"), QSize(720, 480));
        ui::add_close_window_action(w);
        return w;
    });
    ui::present(window);
}

void notify_if_open() { ui::update_if_open(GlobalMainWindowState); }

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

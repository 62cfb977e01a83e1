#include "update_window/update_window.h"

#include "ui/window_util.h"

namespace sonvik::update_window {

void open() {
    auto state = GlobalUpdateWindowState.get();
    if (!state) return;
    // The update states arrive with the updater; until then the window has little to show.
    auto [window, created] = ui::ensure_window(*state, [] {
        QWidget* w = ui::create_text_window(QStringLiteral("Sonvik 更新"),
                                            QStringLiteral("检查更新"), QSize(420, 240));
        ui::add_close_window_action(w);
        QObject::connect(w, &QObject::destroyed, [] { UPDATE_WINDOW_OPEN = false; });
        return w;
    });
    UPDATE_WINDOW_OPEN = true;
    if (!created) window->update();
    ui::present(window);
}

void notify_if_open() { ui::update_if_open(GlobalUpdateWindowState); }

}  // namespace sonvik::update_window

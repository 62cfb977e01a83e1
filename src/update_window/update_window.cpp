#include "update_window/update_window.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/window_util.h"

namespace sonvik::update_window {

namespace {

// The update states arrive with the updater; until then the window has nothing to show.
QWidget* create_window() {
    auto* window = new QWidget();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Sonvik 更新"));
    window->resize(420, 240);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(QStringLiteral("检查更新")));
    ui::add_close_window_action(window);
    QObject::connect(window, &QObject::destroyed, [] { UPDATE_WINDOW_OPEN = false; });
    ui::center_on_primary_display(window);
    return window;
}

}  // namespace

void open() {
    auto state = GlobalUpdateWindowState.get();
    if (!state) return;
    QWidget* window = state->with([](UpdateWindowState& s) {
        if (!s.window) s.window = create_window();
        return s.window.data();
    });
    UPDATE_WINDOW_OPEN = true;
    window->update();
    ui::present(window);
}

void notify_if_open() {
    auto state = GlobalUpdateWindowState.get();
    if (!state) return;
    QPointer<QWidget> window = state->with([](UpdateWindowState& s) { return s.window; });
    if (window) window->update();
}

}  // namespace sonvik::update_window

/*
 * Small helpers that place, raise, close and refresh top-level windows. Centring measures against
 * the primary screen and leaves the window where it is when there is none. A refresh goes to the
 * views a window is or holds, and falls back to a plain repaint when it finds none.
 */
#include "ui/window_util.h"

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace sonvik::ui {

void center_on_primary_display(QWidget* window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The available area leaves out panels and docks, and its centre is in desktop coordinates, so
    // a primary screen that does not start at 0,0 works too.
    QRect area = screen->availableGeometry();
    QSize size = window->size().isValid() ? window->size() : window->sizeHint();
    window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

std::optional<QSize> primary_display_size() {
    if (QScreen* screen = QGuiApplication::primaryScreen())
        return screen->size();
    return std::nullopt;
}

QPoint centred_origin(std::optional<QSize> display, QSize size, QPoint fallback) {
    if (!display)
        return fallback;
    // Counted from the display's own corner: 800x600 on 1920x1080 gives (560, 240). A window
    // larger than the display gets a negative origin.
    return {(display->width() - size.width()) / 2, (display->height() - size.height()) / 2};
}

void add_close_window_action(QWidget* window) {
    auto* close = new QAction(window);
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    QObject::connect(close, &QAction::triggered, window, &QWidget::close);
    window->addAction(close);
}

void notify_window(QWidget* window) {
    if (!window)
        return;
    if (auto* view = qobject_cast<View*>(window)) {
        view->notify();
        return;
    }
    // The search goes through all levels below the window, not just its direct children.
    const auto views = window->findChildren<View*>();
    for (View* view : views)
        view->notify();
    if (views.isEmpty())
        window->update();
}

void present(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

QWidget* create_text_window(const QString& title, const QString& text, QSize size) {
    auto* window = new QWidget();
    // The window has no parent to delete it, so closing is what frees it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    window->resize(size);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(text));
    center_on_primary_display(window);
    return window;
}

}  // namespace sonvik::ui

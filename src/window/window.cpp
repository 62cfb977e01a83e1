#include "window/window.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

namespace sonvik::window {

bool is_voice_bar_open() {
    auto state = GlobalWindowState.get();
    return state && state->with([](WindowState& s) { return !s.voice_bar.isNull(); });
}

// Until the voice bar's own window and view exist, a plain frameless bar stands in: it shows
// that a recording runs without taking the focus from the application being typed into.
void open_voice_bar_window() {
    auto state = GlobalWindowState.get();
    if (!state)
        return;
    state->with([](WindowState& s) {
        if (s.voice_bar)
            return;
        auto* bar = new QLabel(QStringLiteral("Sonvik"));
        bar->setAttribute(Qt::WA_DeleteOnClose);
        bar->setAttribute(Qt::WA_ShowWithoutActivating);
        bar->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            Qt::WindowDoesNotAcceptFocus);
        bar->setAlignment(Qt::AlignCenter);
        bar->resize(200, 44);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            bar->move(area.center().x() - 100, area.bottom() - 44 - 40);
        }
        bar->show();
        s.voice_bar = bar;
    });
}

void close_voice_bar_window() {
    auto state = GlobalWindowState.get();
    if (!state)
        return;
    QPointer<QWidget> bar =
        state->with([](WindowState& s) { return std::exchange(s.voice_bar, nullptr); });
    if (bar)
        bar->close();
}

// The voice bar is not built yet, so there is nothing to refresh.
void refresh_voice_bar_if_recording() {}

}  // namespace sonvik::window

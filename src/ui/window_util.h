#pragma once

#include <optional>

#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include "core/global.h"
#include "core/locked.h"
#include "ui/view.h"

namespace sonvik::ui {

// Moves a top-level window to the centre of the primary display.
void center_on_primary_display(QWidget* window);

// The full size of the primary display; none while there is no screen.
std::optional<QSize> primary_display_size();

// Where a window of `size` goes to sit centred on `display`, or `fallback` without one.
QPoint centred_origin(std::optional<QSize> display, QSize size, QPoint fallback);

// Lets Ctrl+W close the window.
void add_close_window_action(QWidget* window);

// Shows a window (or brings an open one to the front) and gives it the focus.
void present(QWidget* window);

// A window with one line of text, centred and deleted when closed; the windows whose views
// are still to come use it.
QWidget* create_text_window(const QString& title, const QString& text, QSize size);

// For window states with a `QPointer<QWidget> window` member: the open window, created
// with `create` when there is none, and whether it was created now.
template <typename State, typename Create>
std::pair<QWidget*, bool> ensure_window(core::Locked<State>& state, Create create) {
    return state.with([&](State& s) {
        bool created = s.window.isNull();
        if (created)
            s.window = create();
        return std::pair<QWidget*, bool>{s.window.data(), created};
    });
}

// Asks for a render of a window, or of the view it holds, when it is one of ours; other
// widgets are repainted.
void notify_window(QWidget* window);

// Re-renders the window of a window state when it is open.
template <typename State>
void update_if_open(const core::Global<core::Locked<State>>& global) {
    auto state = global.get();
    if (!state)
        return;
    QPointer<QWidget> window = state->with([](State& s) { return s.window; });
    if (window)
        notify_window(window);
}

}  // namespace sonvik::ui

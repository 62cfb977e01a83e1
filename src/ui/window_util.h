#pragma once

class QWidget;

namespace sonvik::ui {

// Moves a top-level window to the centre of the primary display.
void center_on_primary_display(QWidget* window);

// Lets Ctrl+W close the window.
void add_close_window_action(QWidget* window);

// Shows a window (or brings an open one to the front) and gives it the focus.
void present(QWidget* window);

}  // namespace sonvik::ui

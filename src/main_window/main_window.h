#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include "core/global.h"
#include "core/locked.h"

// The one settings window: its lifecycle and the queue of texts that other parts of the
// program want shown in it. The window's content is components::main_window.
namespace sonvik::main_window {

struct MainWindowState {
    // Never cleared once set: a closed window leaves a null pointer behind, and is_open()
    // tells a live window from a gone one.
    QPointer<QWidget> window;
};
struct MainWindowNotificationState {
    std::deque<std::string> pending;  // oldest first
};

inline core::Global<core::Locked<MainWindowState>> GlobalMainWindowState;
inline core::Global<core::Locked<MainWindowNotificationState>> GlobalMainWindowNotificationState;

inline constexpr QSize WINDOW_SIZE{820, 620};

// Installs both globals (no window, empty queue), replacing earlier ones.
void init_global();

// Brings the open window to the front, or opens a new one centred on the primary display.
void open();
bool is_open();
// Re-renders the window when it is open; otherwise nothing happens.
void notify_if_open();
// Queues a text for the open window and re-renders it; dropped while the window is closed.
void push_notification_if_open(const std::string& message);
// The oldest queued text, removed from the queue.
std::optional<std::string> take_pending_notification();

// Where a new window goes: centred on a display of that size (not clamped, so negative on a
// display smaller than the window), or at (200, 200) without a display.
QRect window_bounds(std::optional<QSize> primary_display);

// The primary display's size as open() sees it; tests replace it.
using DisplaySizeSource = std::function<std::optional<QSize>()>;
void set_display_size_source(DisplaySizeSource source);

}  // namespace sonvik::main_window

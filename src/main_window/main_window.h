#pragma once

#include <deque>
#include <string>

#include <QPointer>
#include <QWidget>

#include "core/global.h"
#include "core/locked.h"

namespace sonvik::main_window {

struct MainWindowState {
    QPointer<QWidget> window;
};
struct MainWindowNotificationState {
    std::deque<std::string> pending;
};

inline core::Global<core::Locked<MainWindowState>> GlobalMainWindowState;
inline core::Global<core::Locked<MainWindowNotificationState>> GlobalMainWindowNotificationState;

void init_global();
// Opens the settings window, or brings the open one to the front.
void open();
void notify_if_open();
void push_notification_if_open(const std::string& text);

}  // namespace sonvik::main_window

#pragma once

#include <atomic>

#include <QPointer>
#include <QWidget>

#include "core/global.h"
#include "core/locked.h"

namespace sonvik::update_window {

struct UpdateWindowState {
    QPointer<QWidget> window;
};

inline core::Global<core::Locked<UpdateWindowState>> GlobalUpdateWindowState;
inline std::atomic<bool> UPDATE_WINDOW_OPEN{false};

// Opens the update window, or re-renders and raises the open one.
void open();
void notify_if_open();

}  // namespace sonvik::update_window

#pragma once

#include <atomic>

#include <QPointer>
#include <QWidget>

#include "core/global.h"
#include "core/locked.h"
#include "update_window/open_flag.h"

namespace sonvik::update_window {

struct UpdateWindowState {
    QPointer<QWidget> window;
};

inline core::Global<core::Locked<UpdateWindowState>> GlobalUpdateWindowState;

// Opens the update window, or re-renders and raises the open one.
void open();
void notify_if_open();

}  // namespace sonvik::update_window

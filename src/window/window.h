#pragma once

#include <QPointer>
#include <QWidget>

#include "core/global.h"
#include "core/locked.h"

namespace sonvik::window {

// The open voice-bar window, if any.
struct WindowState {
    QPointer<QWidget> voice_bar;
};

inline core::Global<core::Locked<WindowState>> GlobalWindowState;

bool is_voice_bar_open();
void open_voice_bar_window();
void close_voice_bar_window();

// Main-loop step: re-renders the voice bar while a recording or transcription runs.
void refresh_voice_bar_if_recording();

}  // namespace sonvik::window

#pragma once

#include <memory>

#include <QApplication>

#include "core/channel.h"
#include "core/error.h"
#include "hotkey/event.h"

namespace sonvik::hotkey {
class HotkeyManager;
}

namespace sonvik::app {

// The Qt application object, made before the settings are read: the keychain that holds the
// Gemini key speaks D-Bus through Qt. Without a display there can be no UI; a bare core
// application then serves until start-up ends for want of a hot-key service.
// argc/argv must outlive it.
std::unique_ptr<QCoreApplication> create_application(int& argc, char** argv);

struct Initialized {
    std::unique_ptr<hotkey::HotkeyManager> manager;
    core::Receiver<hotkey::HotkeyEvent> hotkey_events;
};

// Creates the hotkey manager, ending the process with "Failed to create hotkey manager"
// when there is no system hot-key service.
Initialized init();

// Runs the UI event loop with the start-up closure; returns when the application quits.
int run(QApplication& application, Initialized initialized);

// Ends the event loop ("cmd-q", the application menu, the tray's quit item).
void quit();

// Ends the process with `status` at once, the log flushed, when one of the run's workers is
// still running (one the quit let go): it would use what the exit handlers and the
// application's destruction tear down. Returns when none is.
void end_around_running_workers(int status);

}  // namespace sonvik::app

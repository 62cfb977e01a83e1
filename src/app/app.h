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

struct Initialized {
    std::unique_ptr<hotkey::HotkeyManager> manager;
    core::Receiver<hotkey::HotkeyEvent> hotkey_events;
    std::unique_ptr<QApplication> application;
};

// Creates the hotkey manager (ending the process with "Failed to create hotkey manager"
// when there is no system hot-key service) and then the UI application object.
// argc/argv must outlive the application.
Initialized init(int& argc, char** argv);

// Runs the UI event loop with the start-up closure; returns when the application quits.
int run(Initialized& initialized);

// Ends the event loop ("cmd-q", the application menu, the tray's quit item).
void quit();

}  // namespace sonvik::app

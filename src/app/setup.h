#pragma once

#include <memory>
#include <optional>

#include "core/channel.h"
#include "hotkey/event.h"

class QApplication;

namespace sonvik::hotkey {
class HotkeyManager;
}

namespace sonvik::app {

// What start-up does about the speech model and the onboarding window.
struct StartupPlan {
    bool ensure_default_model = false;   // no model: start downloading the default one
    bool sync_catalog = false;           // a model: refresh the catalog in the background
    std::optional<int> onboarding_step;  // open the onboarding window at this step
    bool permission_probe = false;       // run the start-up permission probe thread
    bool operator==(const StartupPlan&) const = default;
};

StartupPlan plan_model_and_onboarding(bool model_installed, bool onboarded);

// The start-up closure: runs once inside the event loop and installs everything that lives
// as long as the process, ending with the main loop.
void start_up(QApplication& application, std::unique_ptr<hotkey::HotkeyManager> manager,
              core::Receiver<hotkey::HotkeyEvent> hotkey_events);

// A later start of the program: the onboarding window comes forward while it is open, else
// the settings window opens.
void show_on_second_start();

// Quitting: waits for the start-up work that runs on threads of its own (the installed
// model's check and load, the permission probe, the dictionary's reading ahead), so that none
// outlives what it uses.
void end_start_up_work();

}  // namespace sonvik::app

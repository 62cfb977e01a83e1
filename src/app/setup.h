#pragma once

#include <cstddef>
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
    bool ensure_default_model = false;           // no model: start downloading the default one
    bool sync_catalog = false;                   // a model: refresh the catalog in the background
    std::optional<std::size_t> onboarding_step;  // open the onboarding window at this step
    bool permission_probe = false;               // run the start-up permission probe thread
    bool operator==(const StartupPlan&) const = default;
};

StartupPlan plan_model_and_onboarding(bool model_installed, bool onboarded);

// What start-up does once the installed model is known (on the UI thread): the default
// model's download or a catalog refresh, the onboarding window or the permission probe.
void decide_model_and_onboarding(bool backend_loaded);

// The start-up closure: runs once inside the event loop and installs everything that lives
// as long as the process, ending with the main loop.
void start_up(QApplication& application, std::unique_ptr<hotkey::HotkeyManager> manager,
              core::Receiver<hotkey::HotkeyEvent> hotkey_events);

// A later start of the program: the onboarding window comes forward while it is open, else
// the settings window opens.
void show_on_second_start();

}  // namespace sonvik::app

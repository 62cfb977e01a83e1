#pragma once

#include "tray/tray.h"

namespace sonvik::app {

// Carries out a choice from the tray menu.
void handle_tray_action(const tray::TrayAction& action, tray::TrayIconController& tray);

// Loads the installed model anew on a worker and makes it the shared speech backend once it
// is loaded; dictations that end meanwhile wait for it (app/model_startup.h).
void reload_asr_backend_from_model_manager();

}  // namespace sonvik::app

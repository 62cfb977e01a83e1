#pragma once

#include <memory>

#include "core/global.h"
#include "core/locked.h"
#include "core/process_state.h"

namespace sonvik::hotkey {

class HotkeyManager;

// The hotkey manager, app-wide; re-registration holds its lock for the whole
// validate / unregister / register sequence.
inline core::Global<core::Locked<std::unique_ptr<HotkeyManager>>> GlobalHotkeyManager;
inline const bool GLOBAL_HOTKEY_MANAGER_RESETS =
    core::register_reset([] { GlobalHotkeyManager.set(nullptr); });

}  // namespace sonvik::hotkey

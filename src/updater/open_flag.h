#pragma once

#include <atomic>

#include "core/process_state.h"

namespace sonvik::updater {

// True while the update window is open: a check that ends then leaves its result to the
// window rather than asking for one. Written by the window on the UI thread only (release
// stores); the updater's threads read it with acquire loads.
inline std::atomic<bool> UPDATE_WINDOW_OPEN{false};
inline const bool UPDATE_WINDOW_OPEN_RESETS =
    core::register_reset([] { UPDATE_WINDOW_OPEN = false; });

}  // namespace sonvik::updater

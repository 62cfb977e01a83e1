#pragma once

#include <atomic>

namespace sonvik::updater {

// True while the update window is open: a check that ends then leaves its result to the
// window rather than asking for one. Written by the window on the UI thread only (release
// stores); the updater's threads read it with acquire loads.
inline std::atomic<bool> UPDATE_WINDOW_OPEN{false};

}  // namespace sonvik::updater

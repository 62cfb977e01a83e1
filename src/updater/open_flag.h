#pragma once

#include <atomic>

namespace sonvik::update_window {

// True while the update window is open. Written on the UI thread only (release stores); the
// updater's threads read it with acquire loads. Kept apart from the window's header so that
// the updater, which has no widgets, can read it.
inline std::atomic<bool> UPDATE_WINDOW_OPEN{false};

}  // namespace sonvik::update_window

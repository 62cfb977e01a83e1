#pragma once

#include <chrono>
#include <functional>

namespace sonvik::hotkey {

class HotkeyManager;

struct StartupRetry {
    // Later tries of a combination that another program holds, `interval` apart.
    int tries = 6;
    std::chrono::milliseconds interval{500};
    // How a later try reaches the manager; by default the app-wide one. Not called once the
    // manager is gone.
    std::function<void(const std::function<void(HotkeyManager&)>&)> with_manager{};
    // Called once a later try has registered the bindings or given up, so that the windows
    // showing which combinations work can look again.
    std::function<void()> settled{};
};

// Registers the user's bindings at start-up, else the default binding, logging each failure.
// A copy of the program that just ended may still hold its combinations in the X server for
// a moment: a combination refused as taken is tried again on this thread's event loop, with
// the settings read again each time, before the fallback. Never blocks.
void register_at_startup(HotkeyManager& manager, StartupRetry retry = {});

}  // namespace sonvik::hotkey

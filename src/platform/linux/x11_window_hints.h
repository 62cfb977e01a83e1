#pragma once

namespace sonvik::platform {

// Asks the window manager to leave a mapped top-level window out of (or put it back into)
// the task bar, through _NET_WM_STATE_SKIP_TASKBAR. Without an X display nothing happens.
void set_skip_taskbar(unsigned long window, bool skip);

}  // namespace sonvik::platform

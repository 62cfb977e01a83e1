#pragma once

#include <optional>

#include "platform/desktop.h"

namespace sonvik::platform::linux_desktop {

// Where the window that the window manager calls active lies, in root coordinates. None
// without an X display, without an active window, or when it is not an ordinary window on
// screen (a desktop or a panel).
std::optional<WindowFrame> active_window_frame();

}  // namespace sonvik::platform::linux_desktop

#pragma once

#include <memory>

#include "core/error.h"
#include "platform/hotkey_service.h"

namespace sonvik::platform::linux_desktop {

// Global hot keys on the X display named by DISPLAY, grabbed on the root window through a
// connection and a thread of their own. Fails when the display cannot be reached.
core::Result<std::shared_ptr<HotkeyService>> create_x11_hotkey_service();

}  // namespace sonvik::platform::linux_desktop

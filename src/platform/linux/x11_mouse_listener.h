#pragma once

#include <memory>

#include "core/error.h"
#include "platform/mouse_button_listener.h"

namespace sonvik::platform::linux_desktop {

// Side buttons on the X display named by DISPLAY: passive grabs on the root window through a
// connection and a thread of their own; clicks handed back are posted with XTest while our
// grab of that button is let go. Fails when the display cannot be reached or lacks XTest.
// Losing the display later ends the thread (hooks.ended) and nothing else.
core::Result<std::shared_ptr<MouseButtonListener>> create_x11_mouse_listener(
    MouseButtonListenerHooks hooks);

}  // namespace sonvik::platform::linux_desktop

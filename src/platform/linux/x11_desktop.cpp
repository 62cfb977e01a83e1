/*
 * Implements the desktop interface by forwarding to free functions of this namespace: the hints go
 * over the stored display_, while the active window lookup is given no connection.
 */
#include "platform/linux/x11_desktop.h"

#include "platform/linux/x11_active_window.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_window_background.h"
#include "platform/linux/x11_window_hints.h"

namespace sonvik::platform::linux_desktop {

SessionKind X11Desktop::session_kind() const {
    return wayland_session() ? SessionKind::Wayland : SessionKind::X11;
}

std::optional<WindowFrame> X11Desktop::active_window_frame() {
    // Qualified, since the bare name would find this member and recurse without end.
    return linux_desktop::active_window_frame();
}

void X11Desktop::set_skip_taskbar(WindowId window, bool skip) {
    linux_desktop::set_skip_taskbar(display_, window, skip);
}

void X11Desktop::set_window_background(WindowId window, unsigned rgb) {
    linux_desktop::set_window_background(display_, window, rgb);
}

}  // namespace sonvik::platform::linux_desktop

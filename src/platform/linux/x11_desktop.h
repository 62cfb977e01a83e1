#pragma once

#include "platform/desktop.h"

// Xlib's own typedef, repeated so that users of this header do not get Xlib's macros.
typedef struct _XDisplay Display;

namespace sonvik::platform::linux_desktop {

// The desktop of an X11 session, or of a Wayland one that the program reaches through
// XWayland. The hints go over `toolkit_display`, the UI toolkit's own connection, on which
// the windows were made; without one (another platform plugin) none is sent. The active
// window is looked up on a connection of its own.
class X11Desktop final : public Desktop {
public:
    explicit X11Desktop(Display* toolkit_display) : display_(toolkit_display) {}

    SessionKind session_kind() const override;
    std::optional<WindowFrame> active_window_frame() override;
    void set_skip_taskbar(WindowId window, bool skip) override;
    void set_window_background(WindowId window, unsigned rgb) override;

private:
    Display* display_;
};

}  // namespace sonvik::platform::linux_desktop

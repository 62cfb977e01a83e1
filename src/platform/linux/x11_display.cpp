#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>

namespace sonvik::platform {

bool x11_display_reachable() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace sonvik::platform

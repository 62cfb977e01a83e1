/*
 * Finds where the active window lies by asking the X server over a connection opened for each call
 * and closed on return. The root window's _NET_ACTIVE_WINDOW property names the window, its
 * attributes and type decide whether it counts, and only then is its origin translated to root
 * coordinates. Any of these steps that fails ends the lookup with nullopt.
 */
#include "platform/linux/x11_active_window.h"

#include <memory>

#include "platform/linux/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/linux/x11_error_trap.h"

namespace sonvik::platform::linux_desktop {

namespace {

struct XFreeer {
    void operator()(unsigned char* data) const { XFree(data); }
};

// The window-typed values of a property; empty when it is missing or of another type.
std::unique_ptr<unsigned char, XFreeer> read_property(Display* d, Window w, Atom name, Atom type,
                                                      unsigned long& count) {
    Atom actual = None;
    int format = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    count = 0;
    // A missing property still returns Success, with None as the actual type, so the type has to
    // be compared too. The length 64 counts 32-bit units: at most 64 values are read.
    if (XGetWindowProperty(d, w, name, 0, 64, False, type, &actual, &format, &count, &after,
                           &data) != Success ||
        actual != type || format != 32) {
        if (data)
            XFree(data);
        count = 0;
        return nullptr;
    }
    return std::unique_ptr<unsigned char, XFreeer>(data);
}

bool is_desktop_or_panel(Display* d, Window w) {
    unsigned long count = 0;
    auto types = read_property(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, count);
    if (!types)
        return false;
    Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    // Xlib hands out format 32 items as an array of long, 8 bytes each on 64-bit Linux, so reading
    // them as uint32_t would yield halves.
    auto* atoms = reinterpret_cast<unsigned long*>(types.get());
    for (unsigned long i = 0; i < count; ++i)
        if (atoms[i] == desktop || atoms[i] == dock)
            return true;
    return false;
}

}  // namespace

std::optional<WindowFrame> active_window_frame() {
    X11Display display = open_x11_display();
    if (!display)
        return std::nullopt;
    Display* d = display.get();
    Window root = DefaultRootWindow(d);
    // The active window may be destroyed between any two requests: its errors are expected.
    ErrorTrap trap(d);
    unsigned long count = 0;
    auto active =
        read_property(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, count);
    if (!active || count == 0)
        return std::nullopt;
    Window window = static_cast<Window>(reinterpret_cast<unsigned long*>(active.get())[0]);
    if (window == None)
        return std::nullopt;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, window, &attributes) || trap.sync() != 0 ||
        attributes.map_state != IsViewable || is_desktop_or_panel(d, window))
        return std::nullopt;
    // attributes.x and y are relative to the parent, which may be a window manager's frame, so the
    // window's own corner (0, 0) is translated instead.
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &child) || trap.sync() != 0)
        return std::nullopt;
    return WindowFrame{x, y, attributes.width, attributes.height};
}

}  // namespace sonvik::platform::linux_desktop

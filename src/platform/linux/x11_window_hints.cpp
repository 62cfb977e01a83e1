#include "platform/linux/x11_window_hints.h"

#include <X11/Xlib.h>

namespace sonvik::platform::linux_desktop {

namespace {

// Xlib keeps the atoms a connection has looked up: only the first lookup waits for the server.
void window_state_atoms(Display* display, Atom (&atoms)[2]) {
    char* names[] = {const_cast<char*>("_NET_WM_STATE"),
                     const_cast<char*>("_NET_WM_STATE_SKIP_TASKBAR")};
    XInternAtoms(display, names, 2, False, atoms);
}

}  // namespace

void prepare_window_hints(Display* display) {
    if (!display)
        return;
    Atom atoms[2] = {};
    window_state_atoms(display, atoms);
}

void set_skip_taskbar(Display* display, unsigned long window, bool skip) {
    if (!display)
        return;
    Atom atoms[2] = {};
    window_state_atoms(display, atoms);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atoms[0];
    event.xclient.format = 32;
    event.xclient.data.l[0] = skip ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    event.xclient.data.l[1] = static_cast<long>(atoms[1]);
    event.xclient.data.l[2] = 0;
    event.xclient.data.l[3] = 1;  // a normal application
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

}  // namespace sonvik::platform::linux_desktop

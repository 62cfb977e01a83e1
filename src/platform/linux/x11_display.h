#pragma once

#include <functional>
#include <memory>

#include "core/error.h"

// Xlib's own typedef, repeated so that users of this header do not get Xlib's macros.
typedef struct _XDisplay Display;

namespace sonvik::platform::linux_desktop {

struct X11DisplayCloser {
    void operator()(Display* display) const;
};
using X11Display = std::unique_ptr<Display, X11DisplayCloser>;

// Opens a connection of our own to the X server (`name`, else DISPLAY); null when there is
// none. By default Xlib ends the whole process from whichever thread first finds the server
// gone, while other threads still use what the exit handlers destroy. On a connection opened
// here a lost server ends nothing: every Xlib call on it returns at once, x11_display_lost()
// turns true, and the lost-display handler runs. The thread that uses the connection then
// ends its own work. Only a loss met while XOpenDisplay itself is still at work is past
// saving: the handler runs, told so, and if it returns, Xlib's exit() follows.
X11Display open_x11_display(const char* name = nullptr);

// open_x11_display() on DISPLAY, with the reason when there is no server to reach.
core::Result<X11Display> connect_x11_display();

// Sleeps until the connection has something to read or `wake_fd`, the read end of a
// non-blocking pipe, has been written to, and empties that pipe. False when the wait itself
// failed, with errno telling why.
bool wait_for_x11_or_wake(Display* display, int wake_fd);

// The same care for a connection someone else opened (the UI toolkit's own).
void guard_x11_display(Display* display);

// Whether the server of this connection went away.
bool x11_display_lost(Display* display);

// What follows once the lost-display handler returns.
enum class X11LossAftermath {
    // Xlib carries on with a connection whose requests go nowhere.
    CallsFail,
    // The connection was still being opened, with Xlib's own exit handler: it ends the
    // process with exit() from this thread.
    XlibExits,
};

// Runs once for each connection that loses its server (the guarded ones, and any other
// since a connection was last guarded), on the thread that found out, in the middle of one
// of its Xlib calls. After CallsFail, on the UI toolkit's connection, whose socket XCB holds
// between Xlib calls, the very next Xlib request dereferences null. On the thread that ends
// the program it should therefore end it there and then; other threads pass the news on to
// that thread, and return unless Xlib would then exit. Setting it also puts this layer's
// process-wide I/O error handler in place, so that the first connection opened afterwards
// is covered while XOpenDisplay is still at work.
void set_x11_display_lost_handler(std::function<void(X11LossAftermath)> handler);

// Whether an X display can be opened now (DISPLAY set and the server answering). The
// connection it opened is kept for the next connect_x11_display() on the same DISPLAY,
// unless the server has closed it by then.
bool x11_display_reachable();

// Whether the desktop session is a Wayland one (XDG_SESSION_TYPE is "wayland", or
// WAYLAND_DISPLAY is set). The program runs there through XWayland: its key and button grabs
// see input only while an X11 window has the focus, and XTest types only into X11 windows.
bool wayland_session();

// At start: one warning in the log (WAYLAND_SESSION_LIMIT) when the session is a Wayland one.
void warn_if_wayland_session();

// Tells whether the X server went away, from inside a signal handler too. It watches the
// connection x11_display_reachable() opened, through a duplicate of its socket of its own,
// so that it can still tell once that connection has been handed on; gone() makes only
// async-signal-safe calls. A server that is killed closes every connection, while its
// listening socket may still take new ones for a moment. Closing the watched connection
// (Xlib shuts its socket down) reads as gone too. Knows nothing (gone() is false) when no
// such connection is open.
class X11ServerProbe {
public:
    X11ServerProbe();
    ~X11ServerProbe();
    X11ServerProbe(const X11ServerProbe&) = delete;
    X11ServerProbe& operator=(const X11ServerProbe&) = delete;
    // True once the server has closed the connection, waiting up to `wait_ms` for it.
    bool gone(int wait_ms = 0) const noexcept;

private:
    int socket_ = -1;
};

}  // namespace sonvik::platform::linux_desktop

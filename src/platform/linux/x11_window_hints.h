#pragma once

// Xlib's own typedef, repeated so that users of this header do not get Xlib's macros.
typedef struct _XDisplay Display;

namespace sonvik::platform {

// Asks the window manager to leave a mapped top-level window out of (or put it back into)
// the task bar, through _NET_WM_STATE_SKIP_TASKBAR, over `display`: the connection the
// window was made on. Without a display nothing happens.
void set_skip_taskbar(Display* display, unsigned long window, bool skip);

}  // namespace sonvik::platform

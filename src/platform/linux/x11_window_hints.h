#pragma once

// Xlib's own typedef, repeated so that users of this header do not get Xlib's macros.
typedef struct _XDisplay Display;

namespace sonvik::platform::linux_desktop {

// Asks the window manager to leave a mapped top-level window out of (or put it back into)
// the task bar, through _NET_WM_STATE_SKIP_TASKBAR, over `display`: the connection the
// window was made on. Without a display nothing happens.
void set_skip_taskbar(Display* display, unsigned long window, bool skip);

// Looks up on `display` what set_skip_taskbar() sends, so that its first call does not wait
// for the server: that first call comes as a new window is being mapped, when the server has
// the most to do before it can answer.
void prepare_window_hints(Display* display);

}  // namespace sonvik::platform::linux_desktop

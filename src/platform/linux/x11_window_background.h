#pragma once

// Xlib's own typedef, repeated so that users of this header do not get Xlib's macros.
typedef struct _XDisplay Display;

namespace sonvik::platform::linux_desktop {

// Gives a window of `display` a background of the colour 0xRRGGBB, which the X server paints
// wherever the window is shown before the program has drawn it: a window mapped while the
// program is busy shows that colour, not what happened to be on the screen or black. Without
// a display, or on a screen without true colour, nothing happens.
void set_window_background(Display* display, unsigned long window, unsigned rgb);

}  // namespace sonvik::platform::linux_desktop

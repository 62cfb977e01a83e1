/*
 * Scales each 8-bit colour channel to the window's visual masks and sets the combined pixel as its
 * background.
 */
#include "platform/linux/x11_window_background.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace sonvik::platform::linux_desktop {

namespace {

// One 8-bit channel placed in the bits of `mask`.
unsigned long channel(unsigned value, unsigned long mask) {
    // With no bit set, the shift loop below would never end.
    if (mask == 0)
        return 0;
    int shift = 0;
    while (!((mask >> shift) & 1))
        ++shift;
    const unsigned long top = mask >> shift;
    // Adding 127 rounds to nearest: for mask 0xF800 top is 31, so 128 gives 4095 / 255 = 16,
    // placed as 0x8000.
    return ((value * top + 127) / 255) << shift;
}

}  // namespace

void set_window_background(Display* display, unsigned long window, unsigned rgb) {
    if (!display || !window)
        return;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || !attributes.visual)
        return;
    const Visual* visual = attributes.visual;
    // In the other classes a pixel is a colormap index, not packed channels.
    if (visual->c_class != TrueColor && visual->c_class != DirectColor)
        return;
    const unsigned long pixel = channel((rgb >> 16) & 0xFF, visual->red_mask) |
                                channel((rgb >> 8) & 0xFF, visual->green_mask) |
                                channel(rgb & 0xFF, visual->blue_mask);
    XSetWindowBackground(display, window, pixel);
    // Without this the request could sit in Xlib's output buffer.
    XFlush(display);
}

}  // namespace sonvik::platform::linux_desktop

/*
 * Helpers that read and change the key map of an X display. The count opens its own short-lived
 * Xlib connection and walks the whole keycode table; the layout change is left to the setxkbmap
 * program, whose failures come back as a Status.
 */
#include "support/x_keymap.h"

#include <vector>

#include "core/process.h"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro, not ours

namespace sonvik::test {

int count_unbound_keycodes(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        return -1;
    int min_keycode = 0, max_keycode = 0, per_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    // Both ends belong to the range: 8 to 255 gives 248 keycodes.
    int count = max_keycode - min_keycode + 1;
    KeySym* syms =
        XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode), count, &per_keycode);
    int unbound = 0;
    // The table is flat, per_keycode symbols for each keycode: with 7 of them, the row for i = 2
    // starts at index 14.
    for (int i = 0; syms && i < count; ++i) {
        bool bound = false;
        for (int k = 0; k < per_keycode; ++k)
            bound = bound || syms[i * per_keycode + k] != NoSymbol;
        unbound += bound ? 0 : 1;
    }
    if (syms)
        XFree(syms);
    XCloseDisplay(display);
    return unbound;
}

core::Status load_keyboard_layout(const std::string& display, const std::string& layout,
                                  const std::string& variant) {
    std::vector<std::string> command = {"setxkbmap", "-display", display, "-layout", layout};
    if (!variant.empty()) {
        command.push_back("-variant");
        command.push_back(variant);
    }
    auto run = core::run_process(command);
    if (!run)
        return core::failed(run);
    if (!run->success())
        return core::fail("setxkbmap {} {} failed: {}", layout, variant, run->stderr_text);
    return {};
}

}  // namespace sonvik::test

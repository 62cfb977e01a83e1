#pragma once

#include <memory>
#include <string>
#include <string_view>

struct _XDisplay;

namespace sonvik::test {

// A connection of its own to an X server that plays the user (XTest key events) or another
// program (grabs of its own). Keys are named by keysym: "Shift_L", "r", "Caps_Lock".
// Xlib stays inside the source file: its macros clash with our names.
class XClient {
public:
    // X modifier masks, fixed by the protocol.
    static constexpr unsigned SHIFT = 1u << 0;
    static constexpr unsigned LOCK = 1u << 1;
    static constexpr unsigned CONTROL = 1u << 2;
    static constexpr unsigned MOD1 = 1u << 3;  // Alt
    static constexpr unsigned MOD2 = 1u << 4;  // NumLock on common keymaps
    static constexpr unsigned MOD4 = 1u << 6;  // Super

    // nullptr when the display cannot be opened.
    static std::unique_ptr<XClient> open(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // Each returns once the server has taken the event.
    void key_down(std::string_view keysym);
    void key_up(std::string_view keysym);
    void tap(std::string_view keysym);
    // The same for a key named by its place on the keyboard, whatever the layout puts there.
    void key_down_at(unsigned keycode);
    void key_up_at(unsigned keycode);

    // The keycode that carries the keysym in the key map as this connection first read it;
    // 0 when the map has no such key.
    unsigned keycode_for(std::string_view keysym);

    // The pointer, as the user moves and clicks it (X button numbers: 1 left, 4 and 5 the
    // wheel, 8 and 9 the side buttons). Each returns once the server has taken the event.
    void move_pointer(int x, int y);
    void button(unsigned x_button, bool down);
    void click(unsigned x_button);

    // Grabs the key with exactly these modifiers on the root window, as another program
    // would; false when the server refuses because someone else holds it. Not safe while
    // another connection of this process is handling X errors.
    bool grab_key(std::string_view keysym, unsigned modifiers);
    void ungrab_key(std::string_view keysym, unsigned modifiers);

    // The modifiers that lock keys hold on (LOCK for CapsLock, MOD2 for NumLock).
    unsigned locked_modifiers();

    // Gives the keyboard focus to the window, as a window manager would (0: to no window);
    // false when the server refuses (a window that is not mapped yet).
    bool set_focus(unsigned long window);

    // Takes the whole keyboard, as an open menu does; false when someone else holds it.
    bool grab_keyboard();
    void ungrab_keyboard();

    // A mapped top-level window of this connection that lists _NET_WM_PING and never answers
    // (nothing reads this connection's events): a program that hangs.
    unsigned long create_hung_window();

private:
    explicit XClient(_XDisplay* display) : display_(display) {}
    unsigned keycode(std::string_view keysym);
    _XDisplay* display_;
};

}  // namespace sonvik::test

#include "platform/linux/xtest_typer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.h"
#include "latency/latency.h"

// Xlib last: its macros (None, Bool, Status, ...) clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_error_trap.h"
// Xlib's Status macro would rename ours.
#undef Status

namespace sonvik::platform::linux_desktop {

namespace {

using std::chrono::milliseconds;

constexpr const char* DISPLAY_LOST = "与 X 显示服务器的连接已断开，未能输入文字";

std::string error_text(Display* display, int code) {
    char buffer[256] = {};
    XGetErrorText(display, code, buffer, sizeof buffer);
    return buffer;
}

KeySym keysym_for(char32_t cp) {
    if (cp == U'\n' || cp == U'\r')
        return XK_Return;
    if (cp == U'\t')
        return XK_Tab;
    // Latin-1 keysyms are the code points themselves; everything else has the Unicode form.
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF))
        return cp;
    return 0x01000000 | cp;
}

bool is_modifier_keysym(KeySym sym) {
    switch (sym) {
        case XK_Shift_L:
        case XK_Shift_R:
        case XK_Control_L:
        case XK_Control_R:
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
            return true;
        default:
            return false;
    }
}

// The shift level a key type gives for a modifier state.
int level_for(const XkbKeyTypeRec& type, unsigned mods) {
    unsigned relevant = mods & type.mods.mask;
    for (int i = 0; i < type.map_count; ++i) {
        const XkbKTMapEntryRec& entry = type.map[i];
        if (entry.active && entry.mods.mask == relevant)
            return entry.level;
    }
    return 0;
}

// One key press that gives a character on the current layout.
struct Stroke {
    KeyCode keycode = 0;
    bool shift = false;
};

// What the keyboard looks like before we change anything. Lookups never go through Xlib's
// own key map cache: that follows our temporary bindings.
struct Keyboard {
    int min_keycode = 0;
    int syms_per_keycode = 0;
    std::vector<KeyCode> spare;          // no symbol at all: free for temporary bindings
    std::vector<KeyCode> modifier_keys;  // Shift, Control, Alt, Super, ...
    KeyCode shift_key = 0;
    unsigned locked_mods = 0;  // CapsLock, NumLock, ...: part of every key event's state
    bool caps_locked = false;
    std::unordered_map<KeySym, Stroke> layout;
};

core::Result<Keyboard> read_keyboard(Display* display) {
    Keyboard keyboard;
    int max_keycode = 0;
    XDisplayKeycodes(display, &keyboard.min_keycode, &max_keycode);
    int count = max_keycode - keyboard.min_keycode + 1;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(keyboard.min_keycode), count,
                                       &keyboard.syms_per_keycode);
    if (!syms)
        return core::fail("无法读取键盘映射");
    for (int i = 0; i < count; ++i) {
        auto keycode = static_cast<KeyCode>(keyboard.min_keycode + i);
        bool bound = false;
        for (int k = 0; k < keyboard.syms_per_keycode; ++k) {
            KeySym sym = syms[i * keyboard.syms_per_keycode + k];
            if (sym == NoSymbol)
                continue;
            bound = true;
            if (is_modifier_keysym(sym))
                keyboard.modifier_keys.push_back(keycode);
            if (sym == XK_Shift_L && keyboard.shift_key == 0)
                keyboard.shift_key = keycode;
        }
        if (!bound)
            keyboard.spare.push_back(keycode);
    }
    XFree(syms);

    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success)
        return core::fail("无法读取键盘状态");
    keyboard.locked_mods = state.mods;
    keyboard.caps_locked = (state.locked_mods & LockMask) != 0;
    XkbDescPtr xkb = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!xkb)
        return core::fail("无法读取键盘布局");
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        auto keycode = static_cast<KeyCode>(code);
        int groups = XkbKeyNumGroups(xkb, keycode);
        if (groups == 0)
            continue;
        int group = state.group % groups;
        const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb, keycode, group);
        // Plain first, so a key that gives the same symbol either way is typed without Shift.
        for (bool shift : {false, true}) {
            if (shift && keyboard.shift_key == 0)
                continue;
            int level = level_for(type, keyboard.locked_mods | (shift ? ShiftMask : 0));
            if (level >= XkbKeyGroupWidth(xkb, keycode, group))
                continue;
            KeySym sym = XkbKeySymEntry(xkb, keycode, level, group);
            if (sym != NoSymbol)
                keyboard.layout.try_emplace(sym, Stroke{keycode, shift});
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return keyboard;
}

class CapsLockOff {
public:
    CapsLockOff(Display* display, bool locked) : display_(display), locked_(locked) {
        if (!locked_)
            return;
        XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
        XSync(display_, False);
    }
    ~CapsLockOff() {
        if (!locked_)
            return;
        XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
        XSync(display_, False);
    }
    CapsLockOff(const CapsLockOff&) = delete;
    CapsLockOff& operator=(const CapsLockOff&) = delete;

private:
    Display* display_;
    bool locked_;
};

// The window that the key presses go to, and the program behind it.
//
// Key presses go to whichever window has the focus when the server takes them; with the focus
// on no window they go nowhere, and with a keyboard grab to the grabber. Typing therefore
// starts only once some window has the focus, and watches that window: from the moment the
// focus leaves it, the presses after the last ones known to have reached it may be lost.
//
// A program that lists _NET_WM_PING in WM_PROTOCOLS answers a ping when it comes to it, so
// the answer means that it has handled every key press and key map change sent before it.
// Only such a program is pinged: a client message under WM_PROTOCOLS that a program does not
// expect may be taken for another protocol (xterm takes it for WM_DELETE_WINDOW and closes,
// ending its shell). For the others, a key press must be old enough instead.
class FocusedProgram {
public:
    using Clock = std::chrono::steady_clock;

    explicit FocusedProgram(Display* display) : display_(display) {
        char* names[] = {const_cast<char*>("WM_PROTOCOLS"), const_cast<char*>("_NET_WM_PING")};
        Atom atoms[2] = {None, None};
        XInternAtoms(display_, names, 2, False, atoms);
        protocols_ = atoms[0];
        ping_atom_ = atoms[1];
        tag_ = static_cast<long>(
            (Clock::now().time_since_epoch().count() ^ (static_cast<long>(getpid()) << 16)) &
            0x7FFFFFFF);
    }
    ~FocusedProgram() {
        ErrorTrap trap(display_);
        if (focus_ != None)
            XSelectInput(display_, focus_, NoEventMask);
        if (answers())
            XSelectInput(display_, DefaultRootWindow(display_), NoEventMask);
    }
    FocusedProgram(const FocusedProgram&) = delete;
    FocusedProgram& operator=(const FocusedProgram&) = delete;

    // Waits, at most `limit`, until some window has the focus (the window manager may still
    // be moving it after a window closed) and no other program holds the keyboard, then
    // watches that window.
    core::Status find(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const bool taken = keyboard_taken();
            if (Window window = taken ? None : focused_window(); window != None) {
                watch(window);
                if (focus_ != None)
                    return {};
            }
            if (Clock::now() >= deadline) {
                if (taken)
                    return core::fail("键盘被其他程序占用（等待了 {} 毫秒），未输入任何字符",
                                      limit.count());
                return core::fail("没有窗口获得键盘焦点（等待了 {} 毫秒），未输入任何字符",
                                  limit.count());
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    // The focus has left the window since find(), or that window is gone.
    bool focus_lost() const { return lost_; }

    // Known to answer pings.
    bool answers() const { return client_ != None; }
    bool answered(uint32_t ping) const { return answered_ >= ping; }

    // The number of the ping that will cover a key press sent now.
    uint32_t cover() {
        due_ = true;
        return sent_ + 1;
    }
    uint32_t last_sent() const { return sent_; }

    // Sends a ping when a key press since the last one needs it (the first one always).
    void ping() {
        if (!answers() || (!due_ && sent_ > 0))
            return;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = client_;
        event.xclient.message_type = protocols_;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(ping_atom_);
        event.xclient.data.l[1] = static_cast<long>(sent_ + 1);
        event.xclient.data.l[2] = static_cast<long>(client_);
        event.xclient.data.l[3] = tag_;
        ErrorTrap trap(display_);
        XSendEvent(display_, client_, False, NoEventMask, &event);
        if (trap.sync() != 0) {
            stop_pinging();
            return;
        }
        ++sent_;
        due_ = false;
    }

    // Takes in the answers and the focus changes that have arrived.
    void poll() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == FocusOut && event.xfocus.window == focus_ &&
                event.xfocus.detail != NotifyInferior)
                lost_ = true;  // to another window, to none, or to a keyboard grab
            if (event.type == DestroyNotify && event.xdestroywindow.window == focus_)
                lost_ = true;
            const XClientMessageEvent& reply = event.xclient;
            if (event.type == ClientMessage && reply.message_type == protocols_ &&
                reply.format == 32 && static_cast<Atom>(reply.data.l[0]) == ping_atom_ &&
                static_cast<Window>(reply.data.l[2]) == client_ && reply.data.l[3] == tag_) {
                auto number = static_cast<uint32_t>(reply.data.l[1]);
                if (number <= sent_)
                    answered_ = std::max(answered_, number);
            }
        }
    }

    // Waits for the answer to `ping`, at most `limit`. True once it is there.
    bool wait(uint32_t ping, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            poll();
            if (answered(ping))
                return true;
            auto now = Clock::now();
            if (!answers() || now >= deadline)
                return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 1, 50)));
        }
    }

private:
    // Another program has taken the whole keyboard (an open menu, a hot key still held down,
    // a screen locker): every key press goes to it, whatever has the focus, and nobody says
    // so. The focus watch sees a grab that begins later; one that began before only shows
    // when we try to take the keyboard ourselves. Taken, it is given back at once: the
    // focused program sees its focus leave and come back before any of our key presses, as
    // it does at every hot key.
    bool keyboard_taken() {
        const int grabbed = XGrabKeyboard(display_, DefaultRootWindow(display_), False,
                                          GrabModeAsync, GrabModeAsync, CurrentTime);
        if (grabbed == GrabSuccess) {
            // The server takes requests in their order: the release comes before any key.
            XUngrabKeyboard(display_, CurrentTime);
            return false;
        }
        return grabbed == AlreadyGrabbed || grabbed == GrabFrozen;
    }

    // The window that key presses would go to now; None when they would go nowhere. With the
    // focus on the root or following the pointer, that is the window under the pointer.
    Window focused_window() {
        const Window root = DefaultRootWindow(display_);
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus != PointerRoot && focus != root)
            return focus;
        Window root_of = None, child = None;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_, root, &root_of, &child, &root_x, &root_y, &x, &y, &mask))
            return None;
        return child;
    }

    void watch(Window window) {
        const Window root = DefaultRootWindow(display_);
        ErrorTrap trap(display_);
        XSelectInput(display_, window, FocusChangeMask | StructureNotifyMask);
        // Whether the focus moved on before the selection took effect.
        Window now = None;
        int revert = 0;
        XGetInputFocus(display_, &now, &revert);
        if (trap.sync() != 0 || (now != window && now != PointerRoot && now != root)) {
            XSelectInput(display_, window, NoEventMask);
            trap.sync();
            return;
        }
        focus_ = window;
        // The focus is usually on the program's top-level window or inside it; that window
        // is the one that holds WM_PROTOCOLS.
        for (Window at = window; at != None && at != root;) {
            Atom* list = nullptr;
            int count = 0;
            if (XGetWMProtocols(display_, at, &list, &count)) {
                if (std::find(list, list + count, ping_atom_) != list + count)
                    client_ = at;
                XFree(list);
                break;
            }
            Window root_of = None, parent = None;
            Window* children = nullptr;
            unsigned child_count = 0;
            if (!XQueryTree(display_, at, &root_of, &parent, &children, &child_count))
                break;
            if (children)
                XFree(children);
            at = parent;
        }
        // The answers go to the root window, for those who watch its children (as the window
        // manager conventions say) or, from some toolkits, its own structure.
        if (client_ != None)
            XSelectInput(display_, root, SubstructureNotifyMask | StructureNotifyMask);
        if (trap.sync() != 0)
            stop_pinging();
    }

    void stop_pinging() {
        if (client_ == None)
            return;
        client_ = None;
        ErrorTrap trap(display_);
        XSelectInput(display_, DefaultRootWindow(display_), NoEventMask);
    }

    Display* display_;
    Atom protocols_ = None;
    Atom ping_atom_ = None;
    Window focus_ = None;
    bool lost_ = false;
    Window client_ = None;  // the window pinged; None for a program that is not
    long tag_ = 0;          // tells our pings' answers from those to the window manager's
    uint32_t sent_ = 0;
    uint32_t answered_ = 0;
    bool due_ = false;
};

class XTestTyper final : public TextTyper {
public:
    XTestTyper(X11Display display, XTestTyperOptions options)
        : connection_(std::move(display)), display_(connection_.get()), options_(options) {}
    XTestTyper(const XTestTyper&) = delete;
    XTestTyper& operator=(const XTestTyper&) = delete;

    core::Status type_text(std::string_view utf8) override {
        delivered_ = 0;
        core::Status typed = type_on_display(utf8);
        // Calls on a lost connection do nothing and report nothing: what failed, or seemed
        // to succeed, went nowhere.
        if (x11_display_lost(display_))
            return core::fail(DISPLAY_LOST);
        return typed;
    }

    size_t delivered() const override { return delivered_; }

private:
    core::Status type_on_display(std::string_view utf8) {
        if (!text::is_valid_utf8(utf8))
            return core::fail("文本不是有效的 UTF-8");
        auto keyboard = read_keyboard(display_);
        if (!keyboard)
            return core::failed(keyboard);
        auto waited = wait_for_modifiers_up(*keyboard);
        if (!waited)
            return core::failed(waited);
        // Receivers would upper-case the characters on spare keys under CapsLock: it is off
        // while we type and back on afterwards, whatever way typing ends.
        CapsLockOff caps(display_, keyboard->caps_locked);
        // Re-read when the state (CapsLock, layout group) may have changed: while we waited,
        // or by turning CapsLock off.
        if (*waited || keyboard->caps_locked) {
            keyboard = read_keyboard(display_);
            if (!keyboard)
                return core::failed(keyboard);
        }

        std::vector<char32_t> text;
        std::vector<size_t> starts;  // where each character of `text` begins in `utf8`
        for (size_t at = 0; at < utf8.size();) {
            const size_t start = at;
            const char32_t cp = *text::next_code_point(utf8, at);
            // A CR LF pair is one line break.
            if (cp == U'\n' && !text.empty() && text.back() == U'\r') {
                text.back() = U'\n';
            } else {
                text.push_back(cp);
                starts.push_back(start);
            }
        }
        Session session(display_, *keyboard, options_);
        auto typed = session.type(text);
        delivered_ = session.delivered() < text.size() ? starts[session.delivered()] : utf8.size();
        if (!typed)
            return typed;
        return session.finish();
    }

    // True when they were held at first.
    core::Result<bool> wait_for_modifiers_up(const Keyboard& keyboard) {
        auto deadline = std::chrono::steady_clock::now() + options_.modifier_wait;
        for (bool first = true;; first = false) {
            char keys[32] = {};
            XQueryKeymap(display_, keys);
            bool held = false;
            for (KeyCode keycode : keyboard.modifier_keys)
                held = held || (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
            if (!held)
                return !first;
            if (std::chrono::steady_clock::now() >= deadline)
                return core::fail("修饰键（Shift/Control/Alt/Super）一直未松开，未输入任何字符");
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    // One run over a text: the keys bound for the moment and the combinations found taken.
    // Whatever way the run ends, every spare key gets its empty binding back.
    //
    // Characters without a key on the layout go on spare keys, bound a batch at a time in one
    // key map change: every change makes each program on the display re-read the whole key
    // map. Each spare key carries two characters, the second one typed with Shift. A program
    // decodes a key press with the key map it reads when it comes to the press, so a place
    // may only be bound to another character once the focused program has decoded the last
    // press on it. A program that takes pings says so exactly; for any other, the press must
    // be old enough.
    class Session {
    public:
        Session(Display* display, const Keyboard& keyboard, XTestTyperOptions options)
            : display_(display), keyboard_(keyboard), options_(options), target_(display) {
            for (int level = 0; level < (keyboard_.shift_key ? 2 : 1); ++level)
                for (KeyCode keycode : keyboard_.spare)
                    spare_.push_back(SpareKey{keycode, level});
        }
        ~Session() { restore(); }
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

        core::Status type(const std::vector<char32_t>& text) {
            if (auto found = target_.find(options_.focus_wait); !found)
                return found;
            target_.ping();
            find_grabbed(text);
            std::vector<std::optional<Stroke>> strokes;
            strokes.reserve(text.size());
            for (char32_t cp : text) {
                auto it = keyboard_.layout.find(keysym_for(cp));
                if (it != keyboard_.layout.end() && !grabbed(it->second))
                    strokes.push_back(it->second);
                else
                    strokes.push_back(std::nullopt);
            }
            uses_ = Uses(text, strokes);
            for (size_t i = 0; i < text.size();) {
                if (!strokes[i] && !bound_to(keysym_for(text[i])))
                    if (auto bound = bind_batch(text, strokes, i); !bound)
                        return bound;
                if (auto focused = still_focused(); !focused)
                    return focused;
                const uint32_t covered_by = target_.cover();
                if (auto pressed = press_run(text, strokes, i); !pressed)
                    return pressed;
                if (runs_.empty())
                    latency::mark("first keys sent");
                // The server has taken the run: had the focus moved before it did, the news
                // would be here by now.
                if (auto focused = still_focused(); !focused)
                    return focused;
                delivered_ = i;
                runs_.emplace_back(covered_by, i);
            }
            return confirm();
        }

        // How many characters from the start are known to have reached the focused window.
        size_t delivered() const { return delivered_; }

        core::Status finish() {
            restore();
            if (restore_error_ != 0)
                return core::fail("恢复键盘映射失败: {}", error_text(display_, restore_error_));
            return {};
        }

    private:
        using Clock = std::chrono::steady_clock;

        // A program that answers pings has decoded the whole text once it answers one sent
        // after the last key press. Until then the keys only wait in its queue: one that does
        // not answer in time (hung, or gone with its window) may never take them, and what is
        // not covered by an answer counts as not delivered.
        core::Status confirm() {
            if (!target_.answers())
                return {};
            target_.ping();
            if (target_.wait(target_.last_sent(), options_.answer_wait) || !target_.answers())
                return {};
            unanswered_ = true;
            delivered_ = 0;
            for (auto [ping, end] : runs_)
                if (target_.answered(ping))
                    delivered_ = end;
            return core::fail("目标程序 {} 毫秒内没有处理完已输入的按键，停止输入",
                              options_.answer_wait.count());
        }

        core::Status still_focused() {
            target_.poll();
            if (target_.focus_lost())
                return core::fail("键盘焦点离开了目标窗口，停止输入");
            return {};
        }

        // One place for a character: a spare key at its plain or its Shift level.
        struct SpareKey {
            KeyCode keycode = 0;
            int level = 0;
            KeySym sym = NoSymbol;  // what it is bound to for the moment
            Clock::time_point pressed{};
            uint32_t ping = 0;  // the first ping sent after its last press; 0: never pressed
        };

        // Where each character without a key comes next, to keep bound what is needed soon.
        class Uses {
        public:
            Uses() = default;
            Uses(const std::vector<char32_t>& text,
                 const std::vector<std::optional<Stroke>>& strokes) {
                for (size_t i = 0; i < text.size(); ++i)
                    if (!strokes[i])
                        at_[keysym_for(text[i])].push_back(i);
            }
            // The first position from `from` on where `sym` is typed; past the end for none.
            size_t next(KeySym sym, size_t from) const {
                auto found = at_.find(sym);
                if (found == at_.end())
                    return SIZE_MAX;
                auto it = std::ranges::lower_bound(found->second, from);
                return it == found->second.end() ? SIZE_MAX : *it;
            }

        private:
            std::unordered_map<KeySym, std::vector<size_t>> at_;
        };

        // Asks about every combination the text would press at once, so that the first key
        // waits for one round trip to the server rather than a few for each of them.
        void find_grabbed(const std::vector<char32_t>& text) {
            const Window root = DefaultRootWindow(display_);
            std::vector<std::pair<std::pair<KeyCode, unsigned>, unsigned long>> asked;
            ErrorTrap trap(display_);
            for (char32_t cp : text) {
                auto it = keyboard_.layout.find(keysym_for(cp));
                if (it == keyboard_.layout.end())
                    continue;
                auto key = std::pair(it->second.keycode,
                                     keyboard_.locked_mods | (it->second.shift ? ShiftMask : 0));
                if (grabbed_.contains(key) ||
                    std::ranges::find(asked, key, &decltype(asked)::value_type::first) !=
                        asked.end())
                    continue;
                asked.emplace_back(key, NextRequest(display_));
                XGrabKey(display_, key.first, key.second, root, False, GrabModeAsync,
                         GrabModeAsync);
            }
            if (asked.empty())
                return;
            trap.sync();
            for (auto [key, serial] : asked) {
                const bool refused = trap.failed(serial);
                grabbed_[key] = refused;
                if (!refused)
                    XUngrabKey(display_, key.first, key.second, root);
            }
        }

        // Another program, or our own hot-key service, holds this exact combination: pressed,
        // it would reach the grabber instead of the focused window. The only way to ask is to
        // try to take it ourselves.
        bool grabbed(const Stroke& stroke) {
            unsigned mods = keyboard_.locked_mods | (stroke.shift ? ShiftMask : 0);
            auto key = std::pair(stroke.keycode, mods);
            if (auto it = grabbed_.find(key); it != grabbed_.end())
                return it->second;
            Window root = DefaultRootWindow(display_);
            ErrorTrap trap(display_);
            XGrabKey(display_, stroke.keycode, mods, root, False, GrabModeAsync, GrabModeAsync);
            int error = trap.sync();
            if (error == 0) {
                XUngrabKey(display_, stroke.keycode, mods, root);
                trap.sync();
            }
            return grabbed_[key] = error != 0;
        }

        // Presses the characters from `at` on while they have a place, a run at a time: one
        // round trip to the server for the whole run instead of one for each key.
        core::Status press_run(const std::vector<char32_t>& text,
                               const std::vector<std::optional<Stroke>>& strokes, size_t& at) {
            constexpr size_t RUN = 32;
            const size_t start = at;
            std::vector<SpareKey*> pressed;
            ErrorTrap trap(display_);
            for (; at < text.size() && at - start < RUN; ++at) {
                Stroke stroke;
                if (strokes[at]) {
                    stroke = *strokes[at];
                } else if (SpareKey* key = bound_to(keysym_for(text[at]))) {
                    stroke = Stroke{key->keycode, key->level == 1};
                    key->ping = target_.cover();
                    pressed.push_back(key);
                } else {
                    break;
                }
                if (stroke.shift)
                    XTestFakeKeyEvent(display_, keyboard_.shift_key, True, CurrentTime);
                XTestFakeKeyEvent(display_, stroke.keycode, True, CurrentTime);
                XTestFakeKeyEvent(display_, stroke.keycode, False, CurrentTime);
                if (stroke.shift)
                    XTestFakeKeyEvent(display_, keyboard_.shift_key, False, CurrentTime);
            }
            int error = trap.sync();
            // Taken once the server has the presses, for the rule that goes by their age.
            const auto now = Clock::now();
            for (SpareKey* key : pressed)
                key->pressed = now;
            if (error != 0)
                return core::fail("输入字符 U+{:04X} 失败: {}", static_cast<uint32_t>(text[start]),
                                  error_text(display_, error));
            return {};
        }

        SpareKey* bound_to(KeySym sym) {
            for (SpareKey& key : spare_)
                if (key.sym == sym)
                    return &key;
            return nullptr;
        }

        // The place can take another character: nothing typed on it can still be decoded
        // with its present binding.
        bool reusable(const SpareKey& key, Clock::time_point now) const {
            if (key.sym == NoSymbol || key.ping == 0)
                return true;
            if (target_.answers())
                return target_.answered(key.ping);
            return now >= key.pressed + options_.rebind_after;
        }

        // Waits until some place that is in use can be reused.
        core::Status wait_for_a_place() {
            if (target_.answers()) {
                // The presses typed since the last ping are covered by the one sent now.
                target_.ping();
                uint32_t oldest = UINT32_MAX;
                for (const SpareKey& key : spare_)
                    oldest = std::min(oldest, key.ping);
                if (target_.wait(oldest, options_.answer_wait))
                    return {};
                if (target_.answers())
                    return core::fail("目标程序 {} 毫秒内没有处理完已输入的按键，停止输入",
                                      options_.answer_wait.count());
            }
            Clock::time_point oldest = Clock::time_point::max();
            for (const SpareKey& key : spare_)
                oldest = std::min(oldest, key.pressed);
            std::this_thread::sleep_until(oldest + options_.rebind_after);
            return {};
        }

        // Binds the character at `from` and the next ones the text needs on places free to
        // take them, in one change. A place keeps its character while that one is needed
        // before the new one.
        core::Status bind_batch(const std::vector<char32_t>& text,
                                const std::vector<std::optional<Stroke>>& strokes, size_t from) {
            if (spare_.empty())
                return core::fail("键盘映射中没有空闲键码，无法输入字符 U+{:04X}",
                                  static_cast<uint32_t>(text[from]));
            if (!xkb_) {
                xkb_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
                if (!xkb_)
                    return core::fail("无法读取键盘布局");
            }
            std::vector<std::pair<size_t, SpareKey*>> free;  // next use, place
            for (;;) {
                target_.poll();
                const auto now = Clock::now();
                for (SpareKey& key : spare_) {
                    if (reusable(key, now))
                        free.emplace_back(
                            key.sym == NoSymbol ? SIZE_MAX : uses_.next(key.sym, from), &key);
                }
                if (!free.empty())
                    break;
                if (auto waited = wait_for_a_place(); !waited)
                    return waited;
            }
            // Needed last (or never) first.
            std::ranges::stable_sort(free, std::greater{}, &std::pair<size_t, SpareKey*>::first);

            std::vector<std::pair<SpareKey*, KeySym>> changes;
            for (size_t i = from; i < text.size() && changes.size() < free.size(); ++i) {
                if (strokes[i])
                    continue;
                KeySym sym = keysym_for(text[i]);
                if (bound_to(sym) ||
                    std::ranges::find(changes, sym, &std::pair<SpareKey*, KeySym>::second) !=
                        changes.end())
                    continue;
                auto [next_use, key] = free[changes.size()];
                if (!changes.empty() && next_use <= i)
                    break;
                changes.emplace_back(key, sym);
            }

            // The other programs must have had their time to read the previous change.
            if (auto ready = last_binding_ + options_.remap_pace; ready > Clock::now())
                std::this_thread::sleep_until(ready);
            // The presses so far are covered by a ping before the change, so the answer to it
            // frees their places.
            target_.ping();
            XkbMapChangesRec map_changes{};
            for (auto [key, sym] : changes) {
                key->sym = sym;
                key->ping = 0;
                used_.emplace(key->keycode, true);
            }
            for (auto [key, sym] : changes)
                write_key(key->keycode, map_changes);
            ErrorTrap trap(display_);
            XkbChangeMap(display_, xkb_, &map_changes);
            int error = trap.sync();
            last_binding_ = Clock::now();
            if (error != 0)
                return core::fail("绑定字符 U+{:04X} 失败: {}", static_cast<uint32_t>(text[from]),
                                  error_text(display_, error));
            return {};
        }

        // Puts the key's places as they are now into the key map: one group, its plain level
        // and its Shift level; a key with neither bound has no symbol at all, as it was found.
        void write_key(KeyCode keycode, XkbMapChangesRec& changes) {
            KeySym levels[2] = {NoSymbol, NoSymbol};
            for (const SpareKey& key : spare_)
                if (key.keycode == keycode)
                    levels[key.level] = key.sym;
            XkbSymMapPtr map = &xkb_->map->key_sym_map[keycode];
            const int width = keyboard_.shift_key ? 2 : 1;
            if (levels[0] == NoSymbol && levels[1] == NoSymbol) {
                XkbResizeKeySyms(xkb_, keycode, 0);
                map->group_info = XkbSetNumGroups(map->group_info, 0);
                map->width = 0;
            } else if (KeySym* syms = XkbResizeKeySyms(xkb_, keycode, width)) {
                map->kt_index[0] = width == 2 ? XkbTwoLevelIndex : XkbOneLevelIndex;
                map->group_info = XkbSetNumGroups(map->group_info, 1);
                map->width = static_cast<unsigned char>(width);
                for (int level = 0; level < width; ++level)
                    syms[level] = levels[level];
            }
            // One request covers every key between the first and the last one changed.
            if (changes.changed & XkbKeySymsMask) {
                int first = std::min<int>(changes.first_key_sym, keycode);
                int last = std::max<int>(changes.first_key_sym + changes.num_key_syms - 1, keycode);
                changes.first_key_sym = static_cast<KeyCode>(first);
                changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
            } else {
                changes.changed |= XkbKeySymsMask;
                changes.first_key_sym = keycode;
                changes.num_key_syms = 1;
            }
        }

        void restore() {
            if (used_.empty()) {
                free_map();
                return;
            }
            // The last bindings must still be in place when the focused program decodes the
            // last key presses.
            bool decoded = false;
            if (target_.answers() && !unanswered_) {
                target_.ping();
                decoded = target_.wait(target_.last_sent(), options_.answer_wait);
            }
            if (!decoded)
                std::this_thread::sleep_for(std::max(options_.settle, options_.rebind_after));
            XkbMapChangesRec changes{};
            for (SpareKey& key : spare_)
                key.sym = NoSymbol;
            for (const auto& [keycode, unused] : used_)
                write_key(keycode, changes);
            ErrorTrap trap(display_);
            XkbChangeMap(display_, xkb_, &changes);
            if (int error = trap.sync(); error != 0 && restore_error_ == 0)
                restore_error_ = error;
            used_.clear();
            free_map();
        }

        void free_map() {
            if (xkb_)
                XkbFreeKeyboard(xkb_, 0, True);
            xkb_ = nullptr;
        }

        Display* display_;
        const Keyboard& keyboard_;
        XTestTyperOptions options_;
        FocusedProgram target_;
        Uses uses_;
        std::map<std::pair<KeyCode, unsigned>, bool> grabbed_;
        std::map<KeyCode, bool> used_;
        std::vector<SpareKey> spare_;
        XkbDescPtr xkb_ = nullptr;
        Clock::time_point last_binding_{};
        int restore_error_ = 0;
        size_t delivered_ = 0;
        // Each run of key presses: the ping whose answer covers it, and where it ends.
        std::vector<std::pair<uint32_t, size_t>> runs_;
        bool unanswered_ = false;
    };

    X11Display connection_;
    Display* display_;
    XTestTyperOptions options_;
    size_t delivered_ = 0;
};

}  // namespace

core::Result<std::shared_ptr<TextTyper>> create_xtest_typer(XTestTyperOptions options) {
    auto connected = connect_x11_display();
    if (!connected)
        return core::failed(connected);
    X11Display connection = std::move(*connected);
    Display* display = connection.get();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        return core::fail("X 显示服务器不支持 XTest 扩展");
    }
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor)) {
        return core::fail("X 显示服务器不支持 XKB 扩展");
    }
    return std::make_shared<XTestTyper>(std::move(connection), options);
}

}  // namespace sonvik::platform::linux_desktop

#include "platform/linux/x11_hotkey_service.h"

#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/spawn.h"
#include "hotkey/key_positions.h"
#include "logger.h"

// Xlib comes last and stays in this file: its macros (Status, None, Bool, KeyPress, ...)
// clash with Qt and with our own names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_error_trap.h"
#undef Status

namespace sonvik::platform::linux_desktop {

namespace {

const logger::Target LOG{"sonvik::platform"};

using DisplayPtr = X11Display;

unsigned x_modifiers(uint32_t bits) {
    unsigned mask = 0;
    if (bits & hotkey_modifier::Alt)
        mask |= Mod1Mask;
    if (bits & hotkey_modifier::Control)
        mask |= ControlMask;
    if (bits & hotkey_modifier::Shift)
        mask |= ShiftMask;
    if (bits & hotkey_modifier::Super)
        mask |= Mod4Mask;
    return mask;
}

// The modifier that NumLock sets on this server (Mod2 on most), 0 when it has none.
unsigned find_numlock_mask(Display* display) {
    KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
    if (numlock == 0)
        return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return 0;
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8; ++modifier)
        for (int i = 0; i < map->max_keypermod; ++i)
            if (map->modifiermap[modifier * map->max_keypermod + i] == numlock)
                mask = 1u << modifier;
    XFreeModifiermap(map);
    return mask;
}

class X11HotkeyService final : public HotkeyService {
public:
    X11HotkeyService(Display* display, core::UniqueFd wake_read, core::UniqueFd wake_write,
                     core::Receiver<HotkeyNotification> notifications)
        : display_(display),
          root_(DefaultRootWindow(display)),
          numlock_mask_(find_numlock_mask(display)),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)),
          notifications_(std::move(notifications)) {}

    ~X11HotkeyService() override { shutdown(); }

    void start(DisplayPtr display, core::Sender<HotkeyNotification> tx) {
        thread_ = core::spawn("x11-hotkeys", [this, raw = display.release(), tx]() mutable {
            run(DisplayPtr(raw), std::move(tx));
        });
    }

    core::Status register_hotkey(uint32_t modifier_bits, uint8_t key_number, uint32_t id) override {
        return submit(Request{Request::Register, modifier_bits, key_number, id, {}});
    }

    core::Status unregister_hotkey(uint32_t id) override {
        return submit(Request{Request::Unregister, 0, 0, id, {}});
    }

    std::optional<HotkeyNotification> next_notification() override { return notifications_.recv(); }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        std::lock_guard lock(join_mutex_);
        if (thread_.joinable())
            thread_.join();
    }

private:
    struct Request {
        enum Kind { Register, Unregister } kind;
        uint32_t modifier_bits;
        uint8_t key_number;
        uint32_t id;
        std::promise<core::Status> answer;
    };

    struct Grab {
        unsigned keycode;
        unsigned modifiers;
        std::vector<unsigned> variants;
        bool down = false;
    };

    // X requests are made only on the service thread; callers wait for its answer so that a
    // refusal is known when register_hotkey returns.
    core::Status submit(Request request) {
        std::future<core::Status> answer = request.answer.get_future();
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return core::fail("快捷键服务已关闭");
            requests_.push_back(std::move(request));
        }
        wake();
        return answer.get();
    }

    void wake() {
        char byte = 1;
        // A full pipe already guarantees a wake-up.
        [[maybe_unused]] ssize_t ignored = write(wake_write_.get(), &byte, 1);
    }

    void run(DisplayPtr display, core::Sender<HotkeyNotification> tx) {
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle_event(event, tx);
            }
            // The server is gone: its socket would wake the poll forever. The program ends
            // from the main thread; this thread just stops.
            if (x11_display_lost(display_))
                break;
            if (!wait_for_x11_or_wake(display_, wake_read_.get())) {
                LOG.error("快捷键服务等待 X 事件失败: errno {}", errno);
                break;
            }

            std::deque<Request> batch;
            bool stop;
            {
                std::lock_guard lock(mutex_);
                batch.swap(requests_);
                stop = stopping_;
            }
            for (Request& request : batch)
                request.answer.set_value(
                    request.kind == Request::Register
                        ? grab(request.modifier_bits, request.key_number, request.id)
                        : ungrab(request.id));
            if (stop)
                break;
        }

        std::deque<Request> left;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            left.swap(requests_);
        }
        for (Request& request : left)
            request.answer.set_value(core::fail("快捷键服务已关闭"));
        grabs_.clear();
        // Closing the connection releases every grab; dropping tx ends next_notification.
        display.reset();
    }

    core::Status grab(uint32_t bits, uint8_t key, uint32_t id) {
        if (grabs_.contains(id))
            return core::fail("该快捷键已被本程序的另一个绑定占用");
        if (bits & ~hotkey_modifier::All)
            return core::fail("不支持的修饰键: {:#x}", bits);
        // The key's place, not the letter the current layout puts there.
        std::optional<uint8_t> place = hotkey::x11_keycode_for_key(key);
        if (!place)
            return core::fail("不支持的按键编号: {}", key);
        unsigned keycode = *place;

        // A passive grab only matches its exact modifier set, so CapsLock and NumLock each
        // need a grab of their own or the key goes dead while they are on.
        unsigned modifiers = x_modifiers(bits);
        std::vector<unsigned> variants;
        for (unsigned locks : {0u, unsigned(LockMask), numlock_mask_, LockMask | numlock_mask_}) {
            if (locks & modifiers)
                continue;
            unsigned variant = modifiers | locks;
            if (std::find(variants.begin(), variants.end(), variant) == variants.end())
                variants.push_back(variant);
        }

        ErrorTrap trap(display_);
        std::vector<unsigned> held;
        int error = 0;
        for (unsigned variant : variants) {
            XGrabKey(display_, static_cast<int>(keycode), variant, root_, False, GrabModeAsync,
                     GrabModeAsync);
            error = trap.sync();
            if (error != 0)
                break;
            held.push_back(variant);
        }
        if (error != 0) {
            for (unsigned variant : held)
                XUngrabKey(display_, static_cast<int>(keycode), variant, root_);
            trap.sync();
            if (error == BadAccess)
                return core::fail(core::Error(HOTKEY_TAKEN).kind(core::ErrorKind::Taken));
            char text[256] = {};
            XGetErrorText(display_, error, text, sizeof text);
            return core::fail("X 服务器拒绝了该快捷键: {}", text);
        }
        grabs_[id] = Grab{keycode, modifiers, std::move(variants)};
        return {};
    }

    core::Status ungrab(uint32_t id) {
        auto found = grabs_.find(id);
        if (found == grabs_.end())
            return core::fail("快捷键未注册 (id: {})", id);
        ErrorTrap trap(display_);
        for (unsigned variant : found->second.variants)
            XUngrabKey(display_, static_cast<int>(found->second.keycode), variant, root_);
        int error = trap.sync();
        grabs_.erase(found);
        if (error != 0) {
            char text[256] = {};
            XGetErrorText(display_, error, text, sizeof text);
            return core::fail("X 服务器无法释放该快捷键: {}", text);
        }
        return {};
    }

    void handle_event(XEvent& event, const core::Sender<HotkeyNotification>& tx) {
        if (event.type == KeyPress) {
            unsigned state =
                event.xkey.state & ~(LockMask | numlock_mask_) &
                (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask);
            for (auto& [id, entry] : grabs_) {
                if (entry.keycode != event.xkey.keycode || entry.modifiers != state)
                    continue;
                // With detectable auto-repeat a held key repeats presses only; ignore them.
                if (!entry.down) {
                    entry.down = true;
                    tx.send(HotkeyNotification{id, true});
                }
                return;
            }
        } else if (event.type == KeyRelease) {
            // The modifiers may be up already; the key alone tells whose release it is.
            for (auto& [id, entry] : grabs_) {
                if (entry.keycode != event.xkey.keycode || !entry.down)
                    continue;
                entry.down = false;
                tx.send(HotkeyNotification{id, false});
                return;
            }
        } else if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
        }
    }

    // Used by the service thread only, once it runs.
    Display* display_;
    Window root_;
    unsigned numlock_mask_;
    std::map<uint32_t, Grab> grabs_;

    core::UniqueFd wake_read_;
    core::UniqueFd wake_write_;
    core::Receiver<HotkeyNotification> notifications_;

    std::mutex mutex_;
    std::deque<Request> requests_;
    bool stopping_ = false;

    std::mutex join_mutex_;
    std::thread thread_;
};

}  // namespace

core::Result<std::shared_ptr<HotkeyService>> create_x11_hotkey_service() {
    auto connected = connect_x11_display();
    if (!connected)
        return core::failed(connected);
    DisplayPtr display = std::move(*connected);

    // Without this a held key arrives as a stream of release+press pairs that cannot be told
    // from real taps reliably; with it the server repeats only presses.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display.get(), True, &supported);
    if (!supported)
        LOG.warn("X 服务器不支持可识别的自动重复: 按住快捷键时可能收到多次按下");

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return core::fail("无法创建快捷键服务的唤醒管道: errno {}", errno);
    core::UniqueFd wake_read(pipe_fds[0]);
    core::UniqueFd wake_write(pipe_fds[1]);

    auto [tx, rx] = core::channel<HotkeyNotification>();
    auto service = std::make_shared<X11HotkeyService>(display.get(), std::move(wake_read),
                                                      std::move(wake_write), std::move(rx));
    service->start(std::move(display), std::move(tx));
    return service;
}

}  // namespace sonvik::platform::linux_desktop

#include "platform/linux/x11_mouse_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/spawn.h"
#include "core/unique_fd.h"
#include "logger.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_mouse_buttons.h"

// Xlib comes last and stays in this file: its macros clash with Qt and with our own names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include "platform/linux/x11_error_trap.h"
#undef Status

namespace sonvik::platform::linux_desktop {

namespace {

const logger::Target LOG{"sonvik::platform"};

struct PendingReplay {
    unsigned x_button;
    bool is_up;
};

class X11MouseListener final : public MouseButtonListener {
public:
    X11MouseListener(X11Display display, MouseButtonListenerHooks hooks, core::UniqueFd wake_read,
                     core::UniqueFd wake_write)
        : display_(std::move(display)),
          root_(DefaultRootWindow(display_.get())),
          hooks_(std::move(hooks)),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)) {}

    ~X11MouseListener() override { shutdown(); }

    void start() {
        thread_ = core::spawn("x11-mouse", [this] { run(); });
    }

    void refresh_grabs() override {
        {
            std::lock_guard lock(mutex_);
            refresh_ = true;
        }
        wake();
    }

    void replay(uint8_t code, std::vector<MouseButtonReplay> events) override {
        std::optional<unsigned> x_button = x_button_for_code(code);
        if (!x_button)
            return;
        {
            std::lock_guard lock(mutex_);
            for (const MouseButtonReplay& event : events)
                requested_.push_back(PendingReplay{*x_button, event.is_up});
        }
        wake();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        std::lock_guard lock(join_mutex_);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
            thread_.join();
    }

private:
    Display* display() const { return display_.get(); }
    bool lost() const { return x11_display_lost(display_.get()); }

    void wake() {
        char byte = 1;
        // A full pipe already guarantees a wake-up.
        [[maybe_unused]] ssize_t ignored = write(wake_write_.get(), &byte, 1);
    }

    void run() {
        sync_grabs();
        while (!lost()) {
            while (!lost() && XPending(display()) > 0) {
                XEvent event;
                XNextEvent(display(), &event);
                if (event.type == ButtonPress || event.type == ButtonRelease)
                    handle_button(event.xbutton, event.type == ButtonRelease);
            }
            if (lost())
                break;

            bool stop;
            bool refresh;
            {
                std::lock_guard lock(mutex_);
                stop = stopping_;
                refresh = std::exchange(refresh_, false);
            }
            if (stop)
                break;
            take_requested();
            if (refresh)
                sync_grabs();
            flush_if_idle();
            if (lost())
                break;

            // Flushing reads as well: an event that came in just now would wait in Xlib's
            // queue, where poll cannot see it, until something else woke us (a side button
            // held for good in the meantime). XPending flushes and tells.
            if (XPending(display()) > 0)
                continue;
            if (!wait_for_x11_or_wake(display(), wake_read_.get())) {
                LOG.error("鼠标侧键监听等待 X 事件失败: errno {}", errno);
                break;
            }
        }

        if (lost()) {
            // The server is gone and took every grab with it. With threads on, Xlib leaves a
            // lost connection locked for the thread that met the loss: only this thread can
            // close it.
            display_.reset();
            if (hooks_.ended)
                hooks_.ended();
            return;
        }
        for (unsigned x_button : grabbed_)
            XUngrabButton(display(), x_button, AnyModifier, root_);
        XSync(display(), False);
    }

    void handle_button(const XButtonEvent& event, bool is_up) {
        // While we hold the pointer (a grabbed button is down) every button comes to us, the
        // left one and the wheel included; those are only ever handed on.
        if (is_up)
            down_.erase(event.button);
        else
            down_.insert(event.button);

        bool swallow = false;
        if (std::optional<uint8_t> code = code_for_x_button(event.button); code && hooks_.handle)
            swallow = hooks_.handle(
                MouseButtonEvent{*code, is_up, double(event.x_root), double(event.y_root)});
        // What the handler gave back while deciding comes before this event.
        take_requested();
        // A grabbed event cannot be let through: giving it back is posting it again.
        if (!swallow)
            deferred_.push_back(PendingReplay{event.button, is_up});
        sync_grabs();
        flush_if_idle();
    }

    void take_requested() {
        std::lock_guard lock(mutex_);
        deferred_.insert(deferred_.end(), requested_.begin(), requested_.end());
        requested_.clear();
    }

    // Posts what waits to be given back once no button is down under our grab: a press
    // posted while the button is still held would be lost, and its release would reach the
    // other program without it.
    void flush_if_idle() {
        if (deferred_.empty() || !down_.empty())
            return;
        std::vector<PendingReplay> events(deferred_.begin(), deferred_.end());
        deferred_.clear();

        // Posted while we hold these buttons, the events would come straight back to us.
        std::set<unsigned> let_go;
        for (const PendingReplay& event : events)
            if (grabbed_.contains(event.x_button))
                let_go.insert(event.x_button);
        XUngrabPointer(display(), CurrentTime);
        for (unsigned x_button : let_go)
            XUngrabButton(display(), x_button, AnyModifier, root_);
        for (const PendingReplay& event : events)
            XTestFakeButtonEvent(display(), event.x_button, event.is_up ? False : True,
                                 CurrentTime);
        XSync(display(), False);
        for (unsigned x_button : let_go)
            if (!grab(x_button))
                grabbed_.erase(x_button);
        XSync(display(), False);
    }

    // Grabs exactly the buttons the hooks want now.
    void sync_grabs() {
        if (!hooks_.wanted_grabs || lost())
            return;
        MouseButtonGrabs wanted = hooks_.wanted_grabs();
        std::set<unsigned> buttons;
        for (uint8_t code : wanted.codes)
            if (std::optional<unsigned> x_button = x_button_for_code(code))
                buttons.insert(*x_button);
        if (wanted.every_bindable_button)
            for (unsigned x_button : x_buttons_for_capture())
                buttons.insert(x_button);
        if (buttons == grabbed_)
            return;

        for (unsigned x_button : grabbed_)
            if (!buttons.contains(x_button))
                XUngrabButton(display(), x_button, AnyModifier, root_);
        std::set<unsigned> now;
        for (unsigned x_button : buttons)
            if (grabbed_.contains(x_button) || grab(x_button))
                now.insert(x_button);
        grabbed_ = std::move(now);
        XSync(display(), False);
    }

    bool grab(unsigned x_button) {
        ErrorTrap trap(display());
        XGrabButton(display(), x_button, AnyModifier, root_, False,
                    ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None, None);
        int error = trap.sync();
        if (error == 0)
            return true;
        if (error == BadAccess) {
            // Named as the binding and the settings page number it, not as X does.
            const std::optional<uint8_t> code = code_for_x_button(x_button);
            LOG.warn("鼠标按钮 {} 已被其他程序占用，无法用作快捷键",
                     code ? unsigned(*code) : x_button);
        } else {
            char text[256] = {};
            XGetErrorText(display(), error, text, sizeof text);
            LOG.warn("X 服务器拒绝了鼠标按钮 {}: {}", x_button, text);
        }
        // A refused variant may have left others in place.
        XUngrabButton(display(), x_button, AnyModifier, root_);
        return false;
    }

    X11Display display_;
    Window root_;
    MouseButtonListenerHooks hooks_;
    core::UniqueFd wake_read_;
    core::UniqueFd wake_write_;

    // Used by the listener thread only.
    std::set<unsigned> grabbed_;
    std::set<unsigned> down_;
    std::deque<PendingReplay> deferred_;

    std::mutex mutex_;
    std::vector<PendingReplay> requested_;
    bool refresh_ = false;
    bool stopping_ = false;

    std::mutex join_mutex_;
    std::thread thread_;
};

}  // namespace

core::Result<std::shared_ptr<MouseButtonListener>> create_x11_mouse_listener(
    MouseButtonListenerHooks hooks) {
    auto connected = connect_x11_display();
    if (!connected)
        return core::failed(connected);
    X11Display display = std::move(*connected);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
        return core::fail("X 显示服务器不支持 XTest 扩展");

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return core::fail("无法创建鼠标监听的唤醒管道: errno {}", errno);
    auto listener = std::make_shared<X11MouseListener>(std::move(display), std::move(hooks),
                                                       core::UniqueFd(pipe_fds[0]),
                                                       core::UniqueFd(pipe_fds[1]));
    listener->start();
    return listener;
}

}  // namespace sonvik::platform::linux_desktop

#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/process_state.h"
#include "core/text.h"
#include "logger.h"
#include "platform/desktop.h"

namespace sonvik::platform::linux_desktop {

namespace {

struct State {
    std::mutex mutex;
    // The connection the reachability check opened, with the DISPLAY it was opened for,
    // until the next connect_x11_display() takes it.
    X11Display spare;
    std::string spare_name;
    std::unordered_set<Display*> lost;
    // Connections whose exit handler is ours; any other has Xlib's, which calls exit().
    std::unordered_set<Display*> guarded;
    std::function<void(X11LossAftermath)> handler;
};

State& state() {
    static State* instance = new State;  // outlives every thread that may still report
    return *instance;
}

const bool RESETS = core::register_reset([] {
    std::lock_guard lock(state().mutex);
    state().handler = nullptr;
});

// The connection this thread is closing.
thread_local Display* closing = nullptr;

// Tells the handler of a connection's loss, once for each connection. Each connection
// reports its own: the one that finds out second may be the toolkit's, on the main thread,
// which must not carry on just because a worker's connection told of the loss first.
void report_loss(Display* display) {
    // Found by closing it: the connection is going away, and its address may be the next
    // connection's, which must not start out lost.
    if (display == closing)
        return;
    std::function<void(X11LossAftermath)> handler;
    X11LossAftermath aftermath = X11LossAftermath::CallsFail;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (!s.lost.insert(display).second)
            return;
        handler = s.handler;
        if (!s.guarded.contains(display))
            aftermath = X11LossAftermath::XlibExits;
    }
    if (handler)
        handler(aftermath);
}

// Xlib calls the process-wide handler first, for every connection, the UI toolkit's
// included (the default one prints, the toolkit's ends in exit()), and then the
// connection's exit handler. A connection XOpenDisplay is still setting up has Xlib's own
// exit handler, which ends the process with exit(): telling of the loss here already lets
// the main thread end the program its own way even then.
int on_io_error(Display* display) {
    report_loss(display);
    return 0;
}

// Called instead of exit() for a guarded connection; Xlib has flagged the connection, so
// every later call on it returns without waiting for the server.
void on_io_error_exit(Display* display, void*) {
    report_loss(display);
}

}  // namespace

void X11DisplayCloser::operator()(Display* display) const {
    if (!display)
        return;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.lost.erase(display);
        s.guarded.erase(display);
    }
    closing = display;
    XCloseDisplay(display);
    closing = nullptr;
}

void guard_x11_display(Display* display) {
    if (!display)
        return;
    // Anyone may have put a handler of their own in since the last connection: ours again.
    XSetIOErrorHandler(&on_io_error);
    XSetIOErrorExitHandler(display, &on_io_error_exit, nullptr);
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.guarded.insert(display);
}

X11Display open_x11_display(const char* name) {
    X11Display display(XOpenDisplay(name));
    guard_x11_display(display.get());
    return display;
}

namespace {

// Whether the server has closed this connection: its socket reads as ended, or failed. A
// connection nobody used since it was opened has found out nothing by itself.
bool closed_by_server(Display* display) {
    char byte;
    const ssize_t read = ::recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return read == 0 || (read < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The reachability check's connection, when it was opened for `name` and its server still
// holds it.
X11Display take_spare(const std::string& name) {
    X11Display spare;
    bool same_display = false;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        spare = std::move(s.spare);
        same_display = s.spare_name == name;
    }
    // Closed outside the lock: closing takes it too.
    if (spare && (!same_display || closed_by_server(spare.get())))
        spare.reset();
    return spare;
}

}  // namespace

core::Result<X11Display> connect_x11_display() {
    auto name = text::env("DISPLAY");
    if (!name || name->empty())
        return core::fail("无法连接 X 显示服务器 (DISPLAY 未设置)");
    if (X11Display spare = take_spare(*name))
        return spare;
    X11Display display = open_x11_display(name->c_str());
    if (!display)
        return core::fail("无法连接 X 显示服务器 (DISPLAY={})", *name);
    return display;
}

bool wait_for_x11_or_wake(Display* display, int wake_fd) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR)
        return false;
    char drain[64];
    while (read(wake_fd, drain, sizeof drain) > 0) {
    }
    return true;
}

bool x11_display_lost(Display* display) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.lost.contains(display);
}

void set_x11_display_lost_handler(std::function<void(X11LossAftermath)> handler) {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.handler = std::move(handler);
    }
    XSetIOErrorHandler(&on_io_error);
}

bool x11_display_reachable() {
    auto name = text::env("DISPLAY");
    if (!name || name->empty())
        return false;
    X11Display display = open_x11_display(name->c_str());
    if (!display)
        return false;
    // Closing it would wait for the server once more; the next user of a connection of its
    // own gets this one instead.
    X11Display previous;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.spare, std::move(display));
        s.spare_name = *name;
    }
    return true;
}

X11ServerProbe::X11ServerProbe() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.spare)
        socket_ = ::fcntl(ConnectionNumber(s.spare.get()), F_DUPFD_CLOEXEC, 0);
}

X11ServerProbe::~X11ServerProbe() {
    if (socket_ >= 0)
        ::close(socket_);
}

bool X11ServerProbe::gone(int wait_ms) const noexcept {
    if (socket_ < 0)
        return false;
    pollfd p{socket_, POLLRDHUP, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
}

bool wayland_session() {
    const std::optional<std::string> type = text::env("XDG_SESSION_TYPE");
    const std::optional<std::string> display = text::env("WAYLAND_DISPLAY");
    return (type && *type == "wayland") || (display && !display->empty());
}

void warn_if_wayland_session() {
    if (wayland_session())
        logger::Target("sonvik::platform").warn("{}", WAYLAND_SESSION_LIMIT);
}

}  // namespace sonvik::platform::linux_desktop

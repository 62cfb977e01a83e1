#pragma once

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace sonvik::platform::linux_desktop {

// Xlib has one error handler for the whole process, shared by every connection (Qt's
// included), and the default one ends the process. A trap puts ours in place only around a
// few requests of one connection, one trap at a time across all of our connections, and hands
// errors of other connections to the handler that was there before.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : lock_(mutex()), display_(display) {
        settle();  // earlier errors are not ours to judge
        first_error() = 0;
        failed_requests().clear();
        previous().store(XSetErrorHandler(&handle));
        trapped().store(display_);
    }
    ~ErrorTrap() {
        settle();
        trapped().store(nullptr);
        XSetErrorHandler(previous().load());
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has answered every request so far; returns the first error code
    // since the last call, 0 for none.
    int sync() {
        settle();
        return std::exchange(first_error(), 0);
    }

    // Whether the request of that serial number (NextRequest before it was made) failed,
    // once a sync after it has returned: many requests can be judged after one round trip.
    bool failed(unsigned long serial) const {
        return std::ranges::find(failed_requests(), serial) != failed_requests().end();
    }

private:
    // Waits for the server to have answered every request sent so far. When it has already
    // (the last request had a reply), their errors are in: no round trip is needed.
    void settle() {
        if (NextRequest(display_) - 1 != LastKnownRequestProcessed(display_))
            XSync(display_, False);
    }

    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::atomic<Display*>& trapped() {
        static std::atomic<Display*> instance{nullptr};
        return instance;
    }
    static std::atomic<XErrorHandler>& previous() {
        static std::atomic<XErrorHandler> instance{nullptr};
        return instance;
    }
    // Only touched on the trapping thread, inside its own XSync.
    static int& first_error() {
        static int instance = 0;
        return instance;
    }
    static std::vector<unsigned long>& failed_requests() {
        static std::vector<unsigned long> instance;
        return instance;
    }
    static int handle(Display* display, XErrorEvent* error) {
        if (display == trapped().load()) {
            if (first_error() == 0)
                first_error() = error->error_code;
            failed_requests().push_back(error->serial);
            return 0;
        }
        XErrorHandler before = previous().load();
        return before ? before(display, error) : 0;
    }

    std::lock_guard<std::mutex> lock_;
    Display* display_;
};

}  // namespace sonvik::platform::linux_desktop

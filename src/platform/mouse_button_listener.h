#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "core/error.h"

namespace sonvik::platform {

// One press or release of a mouse button other than the left and right buttons and the
// wheel. Codes: 2 is the middle button, 3 and up the side buttons, in the order the window
// system numbers them.
struct MouseButtonEvent {
    uint8_t code = 0;
    bool is_up = false;
    double x = 0;  // pointer location, global screen coordinates
    double y = 0;
};

// A button event to hand back to whatever window is under the pointer.
struct MouseButtonReplay {
    bool is_up = false;
};

// Which buttons the listener takes away from every other program.
struct MouseButtonGrabs {
    std::set<uint8_t> codes;
    // Also every other button that could be bound (a capture is waiting for a press).
    bool every_bindable_button = false;

    bool operator==(const MouseButtonGrabs&) const = default;
};

// Sees the presses and releases of the buttons it grabs, on a thread of its own, and keeps
// them from the program under the pointer unless the handler lets them go. Every operation
// may be called from any thread.
class MouseButtonListener {
public:
    virtual ~MouseButtonListener() = default;

    // Asks for the wanted grabs again (they changed).
    virtual void refresh_grabs() = 0;

    // Gives the events back to the window under the pointer, at the pointer's current
    // location, in order. Events handed over one after another keep that order.
    virtual void replay(uint8_t code, std::vector<MouseButtonReplay> events) = 0;

    // Ends the thread and releases every grab. Idempotent.
    virtual void shutdown() = 0;
};

struct MouseButtonListenerHooks {
    // Runs on the listener thread for each event; true keeps the event from everyone else.
    std::function<bool(const MouseButtonEvent&)> handle;
    // Runs on the listener thread whenever the grabs may have changed.
    std::function<MouseButtonGrabs()> wanted_grabs;
    // Runs on the listener thread when it ends by itself (the window system went away).
    std::function<void()> ended;
};

using MouseButtonListenerFactory =
    std::function<core::Result<std::shared_ptr<MouseButtonListener>>(MouseButtonListenerHooks)>;

}  // namespace sonvik::platform

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/locked.h"
#include "hotkey/event.h"
#include "hotkey/mouse_binding.h"

namespace sonvik::hotkey {

// A second press this long after the first one, or sooner, makes a double click.
inline constexpr std::chrono::milliseconds DOUBLE_CLICK_WINDOW{300};

// Deciding a pending click: send these events of the action...
struct EmitResolution {
    HotkeyAction action = HotkeyAction::Toggle;
    std::vector<bool> released;  // [false] or [false, true]

    bool operator==(const EmitResolution&) const = default;
};
// ... or give the click back to the program under the pointer.
struct ReplayResolution {
    std::vector<BufferedMouseEvent> events;

    bool operator==(const ReplayResolution&) const = default;
};
using PendingResolution = std::variant<EmitResolution, ReplayResolution>;

// What the side-button logic works with; copied into every click timer.
struct MouseContext {
    std::shared_ptr<core::Locked<MouseBindingState>> state;
    core::Sender<HotkeyEvent> sender;
    // Hands events back to the window system. Called with the state locked, so that events
    // decided one after another are handed over in that order; it must only queue them.
    std::function<void(uint8_t code, std::vector<BufferedMouseEvent> events)> replay;
    // Whether given-back events come past the listener again (they must then pass it).
    bool replays_come_back = false;
    const core::Clock* clock = &core::system_clock();
    // Starts the timer that decides a first press at the end of the window; the default is a
    // thread of its own that sleeps that long, then calls finish_pending_click.
    std::function<void(uint8_t code, core::Clock::Instant started_at)> schedule;
};

// One press or release of button `code`, on the listener thread. True: keep the event from
// every other program. `event` is what a later replay of it would post.
bool handle_mouse_event(const MouseContext& context, uint8_t code, bool is_up,
                        std::optional<BufferedMouseEvent> event);

// Decides the pending click `pending` of `code`, which the caller took out of the locked
// state: a single action fires (and, while the button is still down, waits for its release),
// otherwise the click goes back.
PendingResolution resolve_pending_click(MouseBindingState& state, uint8_t code,
                                        const PendingClick& pending, bool replays_come_back);

// Counts events of `code` this process posts itself, so that they pass the listener.
void queue_passthrough_replay(MouseBindingState& state, uint8_t code, uint64_t n);

// The timer's work at the end of the window: decides the pending click of `code` that began
// at `started_at`, unless it was decided already or a newer click replaced it.
void finish_pending_click(const MouseContext& context, uint8_t code,
                          core::Clock::Instant started_at);

// Starts the timer for a first press (context.schedule, or a thread of its own).
void schedule_pending_click_resolution(const MouseContext& context, uint8_t code,
                                       core::Clock::Instant started_at);

}  // namespace sonvik::hotkey

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "hotkey/event.h"

namespace sonvik::hotkey {

// One observed press or release of a mouse button, kept so it can be given back later.
struct BufferedMouseEvent {
    double x = 0;
    double y = 0;
    bool is_up = false;

    bool operator==(const BufferedMouseEvent&) const = default;
};

// A first press of a bound button whose meaning (single or double click) is not known yet.
struct PendingClick {
    core::Clock::Instant started_at{};  // also tells this click from a newer one
    std::optional<BufferedMouseEvent> press_event;
    std::optional<BufferedMouseEvent> release_event;
    bool released = false;
    std::optional<HotkeyAction> single_action;
    std::optional<HotkeyAction> double_action;

    // The events seen so far, press first.
    std::vector<BufferedMouseEvent> replayable_events() const {
        std::vector<BufferedMouseEvent> events;
        if (press_event)
            events.push_back(*press_event);
        if (release_event)
            events.push_back(*release_event);
        return events;
    }
};

struct MouseButtonBinding {
    std::optional<HotkeyAction> single_action;
    std::optional<HotkeyAction> double_action;

    bool operator==(const MouseButtonBinding&) const = default;
};

// Side-button bindings and the clicks in flight, shared by registration, the listener and
// the click-resolution timers. Every table is keyed by button code.
struct MouseBindingState {
    std::map<uint8_t, MouseButtonBinding> bindings;
    std::map<uint8_t, PendingClick> pending_clicks;
    std::map<uint8_t, HotkeyAction> held_single;
    std::map<uint8_t, HotkeyAction> held_double;
    std::map<uint8_t, std::vector<BufferedMouseEvent>> buffered_events;
    // Events this process posted itself, which must pass the listener untouched.
    std::map<uint8_t, uint64_t> passthrough_counts;
    std::optional<std::pair<HotkeyAction, uint8_t>> capture_result;
    std::optional<HotkeyAction> capture_target;
    bool suppress_release = false;
    uint8_t suppress_release_button = 0;

    // Forgets every binding and click in flight; a running capture is left alone.
    void clear_tables() {
        bindings.clear();
        pending_clicks.clear();
        held_single.clear();
        held_double.clear();
        buffered_events.clear();
        passthrough_counts.clear();
    }
};

}  // namespace sonvik::hotkey

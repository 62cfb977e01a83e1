#include "hotkey/mouse.h"

#include <thread>
#include <utility>

#include "core/spawn.h"
#include "logger.h"

namespace sonvik::hotkey {

namespace {

const logger::Target LOG{"sonvik::hotkey"};

// Effects gathered while the state is locked and carried out once it is not.
struct Effects {
    std::vector<HotkeyEvent> sends;
    std::optional<core::Clock::Instant> schedule_at;

    void add(const EmitResolution& resolution) {
        for (bool released : resolution.released)
            sends.push_back(HotkeyEvent{resolution.action, released});
    }
};

void give_back(const MouseContext& context, MouseBindingState& state, uint8_t code,
               std::vector<BufferedMouseEvent> events) {
    if (events.empty())
        return;
    if (context.replays_come_back)
        queue_passthrough_replay(state, code, events.size());
    if (context.replay)
        context.replay(code, std::move(events));
}

// Resolves a pending click taken out of the state; a replay is handed over at once, while
// the state is still locked, and what is to be sent goes to `effects`.
void settle(const MouseContext& context, MouseBindingState& state, uint8_t code,
            const PendingClick& pending, Effects& effects) {
    PendingResolution resolution =
        resolve_pending_click(state, code, pending, context.replays_come_back);
    if (auto* sent = std::get_if<EmitResolution>(&resolution))
        effects.add(*sent);
    else if (context.replay && !std::get<ReplayResolution>(resolution).events.empty())
        context.replay(code, std::move(std::get<ReplayResolution>(resolution).events));
}

bool decide(const MouseContext& context, MouseBindingState& state, uint8_t code, bool is_up,
            const std::optional<BufferedMouseEvent>& event, Effects& effects) {
    // Events this process posted itself.
    if (auto own = state.passthrough_counts.find(code); own != state.passthrough_counts.end()) {
        if (own->second <= 1)
            state.passthrough_counts.erase(own);
        else
            --own->second;
        return false;
    }

    // A capture takes the first press of any button, before any binding sees it.
    if (state.capture_target) {
        if (is_up)
            return true;
        HotkeyAction target = *state.capture_target;
        state.capture_result = std::pair{target, code};
        state.capture_target.reset();
        state.suppress_release = true;
        state.suppress_release_button = code;
        LOG.info("捕获到鼠标侧键编码: {} ({})", code, action_name(target));
        return true;
    }
    if (state.suppress_release && code == state.suppress_release_button) {
        if (is_up)
            state.suppress_release = false;
        return true;
    }

    if (is_up) {
        for (auto* held : {&state.held_single, &state.held_double}) {
            if (auto found = held->find(code); found != held->end()) {
                effects.sends.push_back(HotkeyEvent{found->second, true});
                held->erase(found);
                return true;
            }
        }
        if (auto found = state.buffered_events.find(code); found != state.buffered_events.end()) {
            std::vector<BufferedMouseEvent> events = std::move(found->second);
            state.buffered_events.erase(found);
            if (event)
                events.push_back(*event);
            give_back(context, state, code, std::move(events));
            return true;
        }
    }

    auto binding = state.bindings.find(code);
    if (binding == state.bindings.end())
        return false;

    if (is_up) {
        auto pending = state.pending_clicks.find(code);
        if (pending == state.pending_clicks.end())
            return false;  // its press was given back or decided already
        pending->second.released = true;
        if (!pending->second.release_event && event)
            pending->second.release_event = event;
        return true;
    }

    const core::Clock::Instant now = context.clock->now();
    if (auto pending = state.pending_clicks.find(code); pending != state.pending_clicks.end()) {
        PendingClick earlier = std::move(pending->second);
        state.pending_clicks.erase(pending);
        if (now - earlier.started_at > DOUBLE_CLICK_WINDOW) {
            // Its timer is late: decide the old click now, then this press starts a new one.
            settle(context, state, code, earlier, effects);
        } else if (earlier.double_action) {
            state.held_double[code] = *earlier.double_action;
            effects.sends.push_back(HotkeyEvent{*earlier.double_action, false});
            return true;
        } else {
            // A double click of a button bound for single clicks only is no binding's: both
            // clicks go back together once this press is released.
            std::vector<BufferedMouseEvent> events = earlier.replayable_events();
            if (event)
                events.push_back(*event);
            state.buffered_events[code] = std::move(events);
            return true;
        }
    }

    const MouseButtonBinding& actions = binding->second;
    if (!actions.single_action && !actions.double_action)
        return false;
    state.pending_clicks[code] =
        PendingClick{now, event, std::nullopt, false, actions.single_action, actions.double_action};
    effects.schedule_at = now;
    return true;
}

void carry_out(const MouseContext& context, uint8_t code, const Effects& effects) {
    for (const HotkeyEvent& send : effects.sends)
        context.sender.send(send);
    if (effects.schedule_at)
        schedule_pending_click_resolution(context, code, *effects.schedule_at);
}

}  // namespace

bool handle_mouse_event(const MouseContext& context, uint8_t code, bool is_up,
                        std::optional<BufferedMouseEvent> event) {
    Effects effects;
    bool swallow = context.state->with([&](MouseBindingState& state) {
        return decide(context, state, code, is_up, event, effects);
    });
    carry_out(context, code, effects);
    return swallow;
}

PendingResolution resolve_pending_click(MouseBindingState& state, uint8_t code,
                                        const PendingClick& pending, bool replays_come_back) {
    if (pending.single_action) {
        if (pending.released)
            return EmitResolution{*pending.single_action, {false, true}};
        // Fired while still down: its release comes through the held table.
        state.held_single[code] = *pending.single_action;
        return EmitResolution{*pending.single_action, {false}};
    }
    // No binding wants a single click: it goes back (while the button is still down, only
    // its press; the release follows by itself).
    std::vector<BufferedMouseEvent> events = pending.replayable_events();
    if (replays_come_back)
        queue_passthrough_replay(state, code, events.size());
    return ReplayResolution{std::move(events)};
}

void queue_passthrough_replay(MouseBindingState& state, uint8_t code, uint64_t n) {
    if (n > 0)
        state.passthrough_counts[code] += n;
}

void finish_pending_click(const MouseContext& context, uint8_t code,
                          core::Clock::Instant started_at) {
    Effects effects;
    context.state->with([&](MouseBindingState& state) {
        auto pending = state.pending_clicks.find(code);
        if (pending == state.pending_clicks.end() || pending->second.started_at != started_at)
            return;
        PendingClick click = std::move(pending->second);
        state.pending_clicks.erase(pending);
        settle(context, state, code, click, effects);
    });
    carry_out(context, code, effects);
}

void schedule_pending_click_resolution(const MouseContext& context, uint8_t code,
                                       core::Clock::Instant started_at) {
    if (context.schedule) {
        context.schedule(code, started_at);
        return;
    }
    core::spawn_detached("mouse-click", [context, code, started_at] {
        std::this_thread::sleep_for(DOUBLE_CLICK_WINDOW);
        finish_pending_click(context, code, started_at);
    });
}

}  // namespace sonvik::hotkey

/*
 * Registers the toggle and hold bindings with the system and turns key and side-button activity
 * into HotkeyEvent messages on one channel. Keyboard notifications pass through a forwarder
 * thread, which looks up the owning action by hot-key id; side-button events reach
 * handle_mouse_event() through hooks given to the listener. The action map, the mouse state and
 * the listener slot are locked and shared, because the thread and the hooks use them beside the
 * manager. A change to the mouse state is followed by a grab refresh, which must come after it.
 * Settings are applied by validating, releasing everything, then registering toggle before hold.
 */
#include "hotkey/manager.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/spawn.h"
#include "core/text.h"
#include "hotkey/bindings.h"
#include "hotkey/mouse.h"
#include "latency/latency.h"
#include "logger.h"

namespace sonvik::hotkey {

namespace {

const logger::Target LOG{"sonvik::hotkey"};

std::string_view click_mode_name(settings::MouseClickMode mode) {
    return mode == settings::MouseClickMode::Single ? "Single" : "Double";
}

// Re-labels the service's notifications as events of the binding that owns the id. Ids with
// no owner belong to hot keys released since, and are dropped.
void forward_notifications(std::shared_ptr<platform::HotkeyService> service,
                           std::shared_ptr<core::Locked<HotkeyActionMap>> actions,
                           core::Sender<HotkeyEvent> events) {
    // An empty result ends the loop and with it the thread; the destructor relies on this. The
    // lock is held only for the lookup, and the action is copied out before the event is sent.
    while (std::optional<platform::HotkeyNotification> note = service->next_notification()) {
        std::optional<HotkeyAction> action =
            actions->with([&](const HotkeyActionMap& map) -> std::optional<HotkeyAction> {
                auto found = map.find(note->id);
                if (found == map.end())
                    return std::nullopt;
                return found->second;
            });
        if (!action)
            continue;
        latency::mark("hotkey event");
        events.send(HotkeyEvent{*action, !note->pressed});
    }
}

}  // namespace

// The state that the forwarder thread and the listener hooks use is held by shared_ptr, so that
// they can keep their own references and need no pointer to the manager.
HotkeyManager::HotkeyManager(std::shared_ptr<platform::HotkeyService> service,
                             core::Sender<HotkeyEvent> event_tx,
                             platform::MouseButtonListenerFactory mouse_listener)
    : manager_(std::move(service)),
      hotkey_actions_(std::make_shared<core::Locked<HotkeyActionMap>>()),
      mouse_state_(std::make_shared<core::Locked<MouseBindingState>>()),
      event_tx_(std::move(event_tx)),
      mouse_listener_started_(std::make_shared<std::atomic<bool>>(false)),
      mouse_listener_factory_(std::move(mouse_listener)),
      mouse_listener_(std::make_shared<ListenerSlot>()) {}

core::Result<std::pair<std::unique_ptr<HotkeyManager>, core::Receiver<HotkeyEvent>>>
HotkeyManager::create(core::Result<std::shared_ptr<platform::HotkeyService>> service,
                      platform::MouseButtonListenerFactory mouse_listener) {
    // Two failures are told apart: the service could not be created, or creation succeeded but
    // gave a null pointer.
    if (!service)
        return core::failed(service);
    if (!*service)
        return core::fail("没有可用的系统快捷键服务");

    auto [tx, rx] = core::channel<HotkeyEvent>();
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<HotkeyManager> manager(
        new HotkeyManager(std::move(*service), tx, std::move(mouse_listener)));
    // The thread gets its own references to the service and the action map and its own sender,
    // captured by value.
    manager->forwarder_ = core::spawn(
        "hotkey-forward",
        [service = manager->manager_, actions = manager->hotkey_actions_, tx]() mutable {
            forward_notifications(std::move(service), std::move(actions), std::move(tx));
        });
    manager->ensure_mouse_listener_started();
    return std::pair{std::move(manager), std::move(rx)};
}

HotkeyManager::~HotkeyManager() {
    // Shutdown has to come before the join: the forwarder leaves its loop only when
    // next_notification() returns nothing.
    manager_->shutdown();
    if (forwarder_.joinable())
        forwarder_.join();
    // The listener is taken out of the slot under the lock but shut down after the lock is
    // released. Shutting down joins the listener's thread, and the replay hook takes this same
    // lock.
    if (auto listener = mouse_listener_->with([](auto& slot) { return std::exchange(slot, {}); }))
        listener->shutdown();
}

void HotkeyManager::ensure_mouse_listener_started() {
    // Without a listener for this window system side buttons only fill the binding table.
    if (!mouse_listener_factory_)
        return;
    // Only the call that flips the flag from false to true goes on, so repeated calls start one
    // listener. The flag returns to false when the factory fails or the listener ends, and the
    // next call then tries again.
    bool expected = false;
    if (!mouse_listener_started_->compare_exchange_strong(expected, true))
        return;

    MouseContext context;
    context.state = mouse_state_;
    context.sender = event_tx_;
    // Our replays never come back: the listener lets go of the button while it posts them.
    context.replays_come_back = false;
    // The hook captures the slot, not a listener, because the listener is made only after its
    // hooks. It also reaches whichever listener is current after a replacement.
    context.replay = [slot = mouse_listener_](uint8_t code,
                                              std::vector<BufferedMouseEvent> events) {
        std::vector<platform::MouseButtonReplay> replays;
        for (const BufferedMouseEvent& event : events)
            replays.push_back(platform::MouseButtonReplay{event.is_up});
        // Copies the pointer out under the lock, so the replay itself runs without holding it.
        if (auto listener = slot->with([](auto& current) { return current; }))
            listener->replay(code, std::move(replays));
    };

    platform::MouseButtonListenerHooks hooks;
    hooks.handle = [context](const platform::MouseButtonEvent& event) {
        return handle_mouse_event(context, event.code, event.is_up,
                                  BufferedMouseEvent{event.x, event.y, event.is_up});
    };
    // Computed from the current state at each call: the codes of the bound buttons, and during a
    // capture also the request for every bindable button, since the user may press one that is not
    // bound yet.
    hooks.wanted_grabs = [state = mouse_state_] {
        return state->with([](const MouseBindingState& s) {
            platform::MouseButtonGrabs grabs;
            for (const auto& [code, binding] : s.bindings)
                grabs.codes.insert(code);
            grabs.every_bindable_button = s.capture_target.has_value();
            return grabs;
        });
    };
    hooks.ended = [started = mouse_listener_started_] {
        // A lost display ends the whole program, which says so itself as its last line.
        LOG.debug("鼠标侧键监听已停止: 与 X 显示服务器的连接已断开");
        started->store(false);
    };

    core::Result<std::shared_ptr<platform::MouseButtonListener>> listener =
        mouse_listener_factory_(std::move(hooks));
    // A null listener is turned into an error, so that both kinds of failure reset the flag and
    // are logged in one place.
    if (listener && !*listener)
        listener = core::fail("没有可用的鼠标监听");
    if (!listener) {
        mouse_listener_started_->store(false);
        LOG.error("全局鼠标监听启动失败: {}", listener.error());
        return;
    }
    // A listener whose display went away is replaced here; shutting it down joins its
    // thread, which has ended already.
    std::shared_ptr<platform::MouseButtonListener> previous =
        mouse_listener_->with([&](auto& slot) { return std::exchange(slot, *listener); });
    if (previous)
        previous->shutdown();
}

void HotkeyManager::refresh_mouse_grabs() {
    if (auto listener = mouse_listener_->with([](auto& slot) { return slot; }))
        listener->refresh_grabs();
}

// A listener that failed or ended earlier gets another chance before the capture starts. Clearing
// the old result keeps a previous capture from being taken for this one.
void HotkeyManager::begin_mouse_button_capture(HotkeyAction action) {
    ensure_mouse_listener_started();
    mouse_state_->with([&](MouseBindingState& state) {
        state.capture_target = action;
        state.capture_result.reset();
        state.suppress_release = false;
    });
    // Called after the state lock is released: the wanted_grabs hook takes that lock and has to
    // see the new capture target.
    refresh_mouse_grabs();
}

void HotkeyManager::cancel_mouse_button_capture() {
    mouse_state_->with([](MouseBindingState& state) {
        state.capture_target.reset();
        state.capture_result.reset();
    });
    // Without a capture target the wanted grabs shrink back to the bound buttons.
    refresh_mouse_grabs();
}

std::optional<HotkeyAction> HotkeyManager::current_mouse_button_capture() const {
    return mouse_state_->with([](const MouseBindingState& state) { return state.capture_target; });
}

// Reading and clearing happen in one step under the lock, so a finished capture is handed out once
// and later calls get nullopt.
std::optional<std::pair<HotkeyAction, uint8_t>> HotkeyManager::take_mouse_button_capture_result() {
    return mouse_state_->with(
        [](MouseBindingState& state) { return std::exchange(state.capture_result, std::nullopt); });
}

namespace {

// register_binding() and keyboard_problem() share this test, so a combination skipped as
// incomplete is not reported as a problem either.
bool has_keyboard_part(const settings::HotkeySettings& binding) {
    return binding.enabled && binding.keyboard_enabled && !text::trim(binding.key).empty() &&
           !binding.modifiers.empty();
}

// The system hot key a binding's keyboard part stands for, with its modifiers' names.
struct Combination {
    uint32_t bits = 0;
    uint8_t key = 0;
    std::vector<std::string_view> names;
    uint32_t id() const { return hotkey_id(bits, key); }
};

// Resolves names to bits, so "alt" and "option" give the same id. A modifier listed under both
// names sets its bit once but appears twice in the names, which serve only the log line.
core::Result<Combination> combination_of(const settings::HotkeySettings& binding) {
    Combination c;
    for (const std::string& name : binding.modifiers)
        if (std::optional<uint32_t> bit = parse_modifier(name)) {
            c.bits |= *bit;
            c.names.push_back(modifier_name(*bit));
        }
    std::optional<uint8_t> key = parse_key_code(binding.key);
    if (!key)
        return core::fail("无法识别的按键: {}", binding.key);
    c.key = *key;
    return c;
}

}  // namespace

core::Status HotkeyManager::register_binding(HotkeyAction action,
                                             const settings::HotkeySettings& binding) {
    if (!binding.enabled)
        return {};

    if (binding.keyboard_enabled) {
        if (!has_keyboard_part(binding)) {
            LOG.info("跳过注册 {}: 键盘快捷键尚未设置完整", action_name(action));
        } else {
            core::Result<Combination> combination = combination_of(binding);
            if (!combination)
                return core::failed(combination);
            const uint32_t bits = combination->bits;
            const uint8_t key = combination->key;
            const std::vector<std::string_view>& names = combination->names;
            const uint32_t id = combination->id();
            // A refusal is kept for keyboard_problem() and returned at once, so the mouse part of
            // this binding is not reached.
            if (core::Status done = manager_->register_hotkey(bits, key, id); !done) {
                keyboard_refusals_.insert_or_assign(id, done.error());
                return done;
            }
            // The combination works now, so an earlier refusal of it no longer applies.
            keyboard_refusals_.erase(id);

            registered_.push_back(RegisteredHotkey{bits, id, key});
            LOG.info("Hotkey registered: {} + {} (id: {})",
                     fmt::format("[{}]", fmt::join(names, ", ")), key_name(key), id);
            // From here on the forwarder can match notifications with this id to the action.
            hotkey_actions_->with([&](HotkeyActionMap& map) { map[id] = action; });
        }
    }

    if (binding.mouse_enabled) {
        ensure_mouse_listener_started();
        if (!binding.mouse_button) {
            LOG.info("跳过注册 {}: 鼠标侧键尚未捕获", action_name(action));
        } else {
            uint8_t button = *binding.mouse_button;
            mouse_state_->with([&](MouseBindingState& state) {
                // Creates the entry on first use. Each click mode has its own field, so toggle on
                // a single click and hold on a double click can live on one button.
                MouseButtonBinding& entry = state.bindings[button];
                if (binding.mouse_click_mode == settings::MouseClickMode::Single)
                    entry.single_action = action;
                else
                    entry.double_action = action;
            });
            LOG.info("Mouse side button registered for {}: {} ({})", action_name(action), button,
                     click_mode_name(binding.mouse_click_mode));
            refresh_mouse_grabs();
        }
    }
    return {};
}

// The order of the checks decides the answer: nothing to register, a key that cannot be parsed, a
// working registration, a remembered refusal, and last the plain "not registered".
std::optional<std::string> HotkeyManager::keyboard_problem(
    HotkeyAction action, const settings::HotkeySettings& binding) const {
    if (!has_keyboard_part(binding))
        return std::nullopt;
    core::Result<Combination> combination = combination_of(binding);
    if (!combination)
        return combination.error().top();
    const uint32_t id = combination->id();
    const bool held = std::any_of(registered_.begin(), registered_.end(),
                                  [&](const RegisteredHotkey& r) { return r.id == id; });
    // Holding the id is not enough, it must also start this action: a combination registered for
    // toggle is no working one for hold.
    if (held && hotkey_actions_->with([&](const HotkeyActionMap& map) {
            auto found = map.find(id);
            return found != map.end() && found->second == action;
        }))
        return std::nullopt;
    // unregister_all() leaves the refusals in place, so the reason is still known after the
    // bindings were released.
    if (auto refusal = keyboard_refusals_.find(id); refusal != keyboard_refusals_.end())
        return refusal->second.top();
    return std::string("快捷键尚未注册");
}

void HotkeyManager::unregister_all() {
    // The list is emptied up front, and a failed release is logged without stopping the loop, so
    // the remaining hot keys are still released.
    std::vector<RegisteredHotkey> entries = std::exchange(registered_, {});
    for (const RegisteredHotkey& entry : entries) {
        if (core::Status done = manager_->unregister_hotkey(entry.id); !done)
            LOG.warn("注销热键失败 (id: {}): {}", entry.id, done.error());
        else
            LOG.info("热键已注销 (id: {})", entry.id);
    }
    // Once the map is empty, the forwarder drops notifications still waiting for the released ids.
    hotkey_actions_->with([](HotkeyActionMap& map) { map.clear(); });
    mouse_state_->with([](MouseBindingState& state) { state.clear_tables(); });
    refresh_mouse_grabs();
}

core::Status register_all_from_settings(HotkeyManager& manager,
                                        const settings::AppSettings& settings) {
    // Validation comes first so that a clash returns with the current registrations untouched.
    if (core::Status valid = validate_bindings(settings); !valid)
        return valid;
    manager.unregister_all();
    // A toggle binding that fails ends the sequence, and hold is then not registered.
    if (core::Status done = manager.register_binding(HotkeyAction::Toggle, settings.hotkey); !done)
        return done;
    if (settings.hold_hotkey)
        return manager.register_binding(HotkeyAction::Hold, *settings.hold_hotkey);
    return {};
}

}  // namespace sonvik::hotkey

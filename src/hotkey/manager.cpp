#include "hotkey/manager.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/spawn.h"
#include "core/text.h"
#include "hotkey/bindings.h"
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

HotkeyManager::HotkeyManager(std::shared_ptr<platform::HotkeyService> service,
                             core::Sender<HotkeyEvent> event_tx)
    : manager_(std::move(service)),
      hotkey_actions_(std::make_shared<core::Locked<HotkeyActionMap>>()),
      mouse_state_(std::make_shared<core::Locked<MouseBindingState>>()),
      event_tx_(std::move(event_tx)),
      mouse_listener_started_(std::make_shared<std::atomic<bool>>(false)) {}

core::Result<std::pair<std::unique_ptr<HotkeyManager>, core::Receiver<HotkeyEvent>>>
HotkeyManager::create(core::Result<std::shared_ptr<platform::HotkeyService>> service) {
    if (!service)
        return std::unexpected(std::move(service.error()));
    if (!*service)
        return core::fail("没有可用的系统快捷键服务");

    auto [tx, rx] = core::channel<HotkeyEvent>();
    std::unique_ptr<HotkeyManager> manager(new HotkeyManager(std::move(*service), tx));
    manager->forwarder_ = core::spawn(
        "hotkey-forward",
        [service = manager->manager_, actions = manager->hotkey_actions_, tx]() mutable {
            forward_notifications(std::move(service), std::move(actions), std::move(tx));
        });
    manager->ensure_mouse_listener_started();
    return std::pair{std::move(manager), std::move(rx)};
}

HotkeyManager::~HotkeyManager() {
    manager_->shutdown();
    if (forwarder_.joinable())
        forwarder_.join();
}

void HotkeyManager::ensure_mouse_listener_started() {
    // No side-button listener exists on this platform yet, so the flag stays down and side
    // buttons only fill the binding table.
}

core::Status HotkeyManager::register_binding(HotkeyAction action,
                                             const settings::HotkeySettings& binding) {
    if (!binding.enabled)
        return {};

    if (binding.keyboard_enabled) {
        if (text::trim(binding.key).empty() || binding.modifiers.empty()) {
            LOG.info("跳过注册 {}: 键盘快捷键尚未设置完整", action_name(action));
        } else {
            std::vector<uint32_t> modifiers;
            for (const std::string& name : binding.modifiers)
                if (std::optional<uint32_t> bit = parse_modifier(name))
                    modifiers.push_back(*bit);
            std::optional<uint8_t> key = parse_key_code(binding.key);
            if (!key)
                return core::fail("无法识别的按键: {}", binding.key);

            uint32_t bits = 0;
            std::vector<std::string_view> names;
            for (uint32_t bit : modifiers) {
                bits |= bit;
                names.push_back(modifier_name(bit));
            }
            uint32_t id = hotkey_id(bits, *key);
            if (core::Status done = manager_->register_hotkey(bits, *key, id); !done)
                return done;

            registered_.push_back(RegisteredHotkey{bits, id, *key});
            LOG.info("Hotkey registered: {} + {} (id: {})",
                     fmt::format("[{}]", fmt::join(names, ", ")), key_name(*key), id);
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
                MouseButtonBinding& entry = state.bindings[button];
                if (binding.mouse_click_mode == settings::MouseClickMode::Single)
                    entry.single_action = action;
                else
                    entry.double_action = action;
            });
            LOG.info("Mouse side button registered for {}: {} ({})", action_name(action), button,
                     click_mode_name(binding.mouse_click_mode));
        }
    }
    return {};
}

void HotkeyManager::unregister_all() {
    std::vector<RegisteredHotkey> entries = std::exchange(registered_, {});
    for (const RegisteredHotkey& entry : entries) {
        if (core::Status done = manager_->unregister_hotkey(entry.id); !done)
            LOG.warn("注销热键失败 (id: {}): {}", entry.id, done.error());
        else
            LOG.info("热键已注销 (id: {})", entry.id);
    }
    hotkey_actions_->with([](HotkeyActionMap& map) { map.clear(); });
    mouse_state_->with([](MouseBindingState& state) { state.clear_tables(); });
}

core::Status register_all_from_settings(HotkeyManager& manager,
                                        const settings::AppSettings& settings) {
    if (core::Status valid = validate_bindings(settings); !valid)
        return valid;
    manager.unregister_all();
    if (core::Status done = manager.register_binding(HotkeyAction::Toggle, settings.hotkey); !done)
        return done;
    if (settings.hold_hotkey)
        return manager.register_binding(HotkeyAction::Hold, *settings.hold_hotkey);
    return {};
}

}  // namespace sonvik::hotkey

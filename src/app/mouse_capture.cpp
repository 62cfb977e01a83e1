// The main loop's share of capturing a side button: the captured code goes into the settings
// file and both bindings are registered anew.
#include <utility>

#include "app/recording_control.h"
#include "hotkey/bindings.h"
#include "hotkey/global.h"
#include "hotkey/manager.h"
#include "logger.h"
#include "main_window/main_window.h"
#include "settings/settings.h"

namespace sonvik::app {

namespace {

// Each call makes one pass: it takes a finished capture from the hotkey manager, edits a freshly
// loaded copy of the settings, validates it, saves it, and only then registers the bindings. The
// manager's lock is held for the first and last steps, not during the file work between them.
const logger::Target LOG{"sonvik::app"};

// A hold binding made for a captured button: the side button alone, single clicks.
settings::HotkeySettings mouse_only_binding() {
    settings::HotkeySettings binding;  // no modifiers, no key
    binding.keyboard_enabled = false;
    binding.trigger_mode = settings::HotkeyTriggerMode::Toggle;
    binding.input_kind = settings::HotkeyInputKind::Keyboard;
    binding.mouse_click_mode = settings::MouseClickMode::Single;
    return binding;
}

}  // namespace

void handle_captured_mouse_button() {
    auto global = hotkey::GlobalHotkeyManager.get();
    if (!global)
        return;
    // Two kinds of absence end here alike: no manager in the global, and a manager with no capture
    // to give.
    std::optional<std::pair<hotkey::HotkeyAction, uint8_t>> captured =
        global->with([](std::unique_ptr<hotkey::HotkeyManager>& manager) {
            return manager ? manager->take_mouse_button_capture_result() : std::nullopt;
        });
    if (!captured)
        return;
    auto [action, code] = *captured;

    settings::AppSettings document = settings::load();
    settings::HotkeySettings* target = &document.hotkey;
    if (action == hotkey::HotkeyAction::Hold) {
        // An existing hold binding keeps its keyboard fields; only a missing one starts from the
        // mouse-only defaults.
        if (!document.hold_hotkey)
            document.hold_hotkey = mouse_only_binding();
        target = &*document.hold_hotkey;
    }
    target->enabled = true;
    target->mouse_enabled = true;
    target->mouse_button = code;

    // Only the local copy has changed so far, so a rejected button leaves both file and
    // registrations as they were.
    if (core::Status valid = hotkey::validate_bindings(document); !valid) {
        LOG.warn("忽略无效鼠标侧键配置: {}", valid.error());
        main_window::push_notification_if_open("快捷键冲突，请更换按键");
        return;
    }
    if (core::Status saved = settings::save(document); !saved) {
        LOG.error("保存鼠标侧键配置失败: {}", saved.error());
        return;
    }
    global->with([&](std::unique_ptr<hotkey::HotkeyManager>& manager) {
        // Checked again because the lock was released since the capture was taken. This return
        // leaves only the lambda, so the window is still notified.
        if (!manager)
            return;
        if (core::Status registered = hotkey::register_all_from_settings(*manager, document);
            !registered)
            LOG.error("注册鼠标侧键失败: {}", registered.error());
    });
    main_window::notify_if_open();
    LOG.info("鼠标侧键已更新为按钮编码 {} ({})", code, hotkey::action_name(action));
}

}  // namespace sonvik::app

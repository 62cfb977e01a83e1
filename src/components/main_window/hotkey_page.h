#pragma once

#include <array>
#include <optional>
#include <string>

#include <QObject>

#include "components/main_window/page.h"
#include "hotkey/event.h"
#include "settings/document.h"

class QKeyEvent;

namespace sonvik::ui {
class Button;
class Switch;
}  // namespace sonvik::ui

namespace sonvik::components::main_window {

// "Shift+Alt+R", as a PC keyboard names the keys; "键盘快捷键(未设置)" without a key or a
// modifier.
std::string keyboard_hotkey_display(const settings::HotkeySettings& binding);
// "鼠标侧键(8，单击)", or "鼠标侧键(未设置)".
std::string mouse_hotkey_display(const settings::HotkeySettings& binding);
// "未启用", the enabled parts joined by " / ", or "未设置".
std::string hotkey_summary(const settings::HotkeySettings& binding);

// What a hold binding starts from when the settings have none: everything off and empty.
settings::HotkeySettings empty_binding();

// The two recording bindings: each switched on or off as a whole and in its keyboard and
// side-button parts, a key combination recorded by pressing it, a side button captured by
// the hotkey manager.
class HotkeyPage : public SectionPage {
public:
    explicit HotkeyPage(PageHost& host);
    ~HotkeyPage() override;

    void render() override;
    void left() override;
    void closing() override;
    bool capturing_keys() const override { return recording_target_.has_value(); }

    void set_hotkey_enabled(hotkey::HotkeyAction action, bool enabled);
    void set_keyboard_hotkey_enabled(hotkey::HotkeyAction action, bool enabled);
    void set_mouse_hotkey_enabled(hotkey::HotkeyAction action, bool enabled);
    void set_hotkey_mouse_click_mode(hotkey::HotkeyAction action, settings::MouseClickMode mode);

    void start_keyboard_recording(hotkey::HotkeyAction action);
    void cancel_keyboard_recording();
    void start_mouse_capture(hotkey::HotkeyAction action);
    void cancel_mouse_capture();

    // One key press while recording; true when it was taken.
    bool record_key(const QKeyEvent& event);

    // Validates, saves and registers both bindings; true when all three went through.
    bool apply_app_settings(const settings::AppSettings& settings);

    std::optional<hotkey::HotkeyAction> recording_target() const { return recording_target_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Recorded {
        bool control = false, alt = false, shift = false, platform = false, function = false;
    };
    struct Card;

    void save_recorded_hotkey(hotkey::HotkeyAction action);
    // Ends a keyboard recording and gives the bindings their system grabs back.
    void end_recording(bool reregister);
    // Lets go of the system grabs while a recording runs and the window has the focus, and
    // takes them again otherwise.
    void sync_grabs(bool focused);
    bool window_focused() const;
    static void release_grabs();
    static void register_from_settings();

    std::optional<hotkey::HotkeyAction> recording_target_;
    Recorded recorded_modifiers_;
    std::optional<std::string> recorded_key_;
    bool grabs_released_ = false;
    std::array<Card*, 2> cards_{};
};

}  // namespace sonvik::components::main_window

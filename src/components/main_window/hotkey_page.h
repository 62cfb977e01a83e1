#pragma once

#include <array>
#include <memory>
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
    // The controls of a card that change its binding as they are turned or clicked.
    enum class Control { Enable, Keyboard, Mouse, SingleClick, DoubleClick };

    QWidget* card_box(hotkey::HotkeyAction action, const QString& title,
                      const QString& description);
    ui::Switch* binding_switch(hotkey::HotkeyAction action, Control control, const char* name);
    QWidget* keyboard_box(Card& card);
    QWidget* mouse_box(Card& card);
    // Saves and registers the binding as the control asks (`on` for a switch) and logs the
    // change; a binding that holds it already is left alone.
    void change_binding(hotkey::HotkeyAction action, Control control, bool on = true);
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
    std::array<std::unique_ptr<Card>, 2> cards_;
};

}  // namespace sonvik::components::main_window

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonvik::settings {

enum class HotkeyTriggerMode : uint8_t { Toggle, Hold };
enum class HotkeyInputKind : uint8_t { Keyboard, Mouse };
enum class MouseClickMode : uint8_t { Single, Double };

// One recording binding: a key combination, a mouse side button, or both.
struct HotkeySettings {
    bool enabled = true;
    bool keyboard_enabled = true;
    std::vector<std::string> modifiers;
    std::string key;
    // Fields of the older single-binding format; every load migrates them away.
    HotkeyTriggerMode trigger_mode = HotkeyTriggerMode::Toggle;
    HotkeyInputKind input_kind = HotkeyInputKind::Keyboard;
    bool mouse_enabled = false;
    std::optional<uint8_t> mouse_button;
    MouseClickMode mouse_click_mode = MouseClickMode::Single;

    // Shift+Option+R as a toggle binding without a mouse part.
    static HotkeySettings default_binding();

    bool operator==(const HotkeySettings&) const = default;
};

struct LlmSettings {
    // Lives in the system keychain; a written file always holds null here.
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    std::optional<bool> enable_polish;
    std::optional<std::string> polish_mode;
    std::optional<std::string> backend_url;

    bool operator==(const LlmSettings&) const = default;
};

struct AudioSettings {
    std::optional<std::string> input_device;
    std::optional<bool> auto_mute_output_during_recording;

    bool operator==(const AudioSettings&) const = default;
};

struct AppearanceSettings {
    std::optional<bool> hide_dock_icon;
    std::optional<std::string> theme_name;

    bool operator==(const AppearanceSettings&) const = default;
};

struct AutostartSettings {
    std::optional<bool> enabled;

    bool operator==(const AutostartSettings&) const = default;
};

struct UpdaterSettings {
    std::optional<bool> auto_check;

    bool operator==(const UpdaterSettings&) const = default;
};

// The whole settings document. Every user loads a fresh copy; nothing shares one.
struct AppSettings {
    bool onboarded = false;
    HotkeySettings hotkey = HotkeySettings::default_binding();
    std::optional<HotkeySettings> hold_hotkey;
    LlmSettings llm;
    AudioSettings audio;
    AppearanceSettings appearance;
    AutostartSettings autostart;
    UpdaterSettings updater;

    bool operator==(const AppSettings&) const = default;
};

}  // namespace sonvik::settings

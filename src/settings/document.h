#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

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

// Where a document's llm.api_key came from. Saving a document without a key removes the
// stored one only when that cannot destroy a key the user still has: a keychain that could
// not be read yields a document without a key, and saving that must leave the keychain alone.
enum class KeyOrigin : uint8_t {
    Fresh,             // built in memory: the default document, a migrated legacy file
    LoadedWithKey,     // loaded, and a key was found (in the file or the keychain)
    LoadedWithoutKey,  // loaded without a key, or the keychain could not be read
};

// Kept in memory only, never written, and equal whatever it holds: it says how a document
// came about, not what it is.
struct KeyProvenance {
    KeyOrigin origin = KeyOrigin::Fresh;

    bool operator==(const KeyProvenance&) const { return true; }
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
    KeyProvenance key_provenance;

    bool operator==(const AppSettings&) const = default;
};

// The JSON text of the settings file: fixed key order, two-space indentation, no line
// break at the end, llm.api_key always null. Fails only on a text that is not UTF-8.
core::Result<std::string> to_json(const AppSettings& settings);

// Reads the settings file's JSON text strictly: unknown keys are skipped, but a defined key
// given twice, a value of the wrong kind or a missing binding field is an error whose text
// ends in "at line L column C". The result's origin is Fresh; loading sets it.
core::Result<AppSettings> from_json(std::string_view text);

}  // namespace sonvik::settings

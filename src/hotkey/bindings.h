#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "settings/document.h"

namespace sonvik::hotkey {

// "alt"/"option", "ctrl"/"control", "shift", "cmd"/"command"/"meta"/"super", in any letter
// case, to the bit of the system hot-key service; nullopt for every other text.
std::optional<uint32_t> parse_modifier(std::string_view text);

// Digits, letters, "f1".."f12", "space", "enter"/"return", "esc"/"escape" and "tab", in any
// letter case, to the key number of the system hot-key service; nullopt for every other text
// (" r" included: white space is not removed here).
std::optional<uint8_t> parse_key_code(std::string_view text);

// Names for log lines: "Alt", "Control", "Shift", "Super"; "KeyR", "Digit5", "F10", "Space"...
std::string_view modifier_name(uint32_t bit);
std::string key_name(uint8_t key_number);

// What a PC keyboard prints on the key of a modifier name that parse_modifier knows: "Ctrl",
// "Alt", "Shift", "Super"; nullopt for every other text.
std::optional<std::string> modifier_key_label(std::string_view name);

// What the windows say of a combination that does not start a recording:
// "Shift+Alt+R 未生效：该快捷键已被其他程序占用。请换一个组合。"
std::string inactive_combination_text(std::string_view combination, std::string_view reason);

// The id under which a combination is registered and mapped.
constexpr uint32_t hotkey_id(uint32_t modifier_bits, uint8_t key_number) {
    return (modifier_bits << 16) | key_number;
}

// A binding's key combination in the form the two bindings are compared in: modifier names
// lowered, sorted and without duplicates, and the key lowered. Names are not resolved, so
// "alt" and "option" stay different. nullopt unless the binding and its keyboard part are on
// and both the key and the modifier list are filled in.
using CanonicalKeyboardBinding = std::pair<std::vector<std::string>, std::string>;
std::optional<CanonicalKeyboardBinding> canonical_keyboard_binding(
    const settings::HotkeySettings& binding);

// The toggle and the hold binding must not share a key combination or a side button with the
// same click mode. Runs before anything is registered; an error carries the user's message.
core::Status validate_bindings(const settings::AppSettings& settings);

}  // namespace sonvik::hotkey

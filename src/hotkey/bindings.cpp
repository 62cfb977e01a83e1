/*
 * Translates between the modifier and key names that the settings store and the numbers of the
 * system hot-key service, and checks that the toggle and hold bindings do not clash. Parsing
 * lowers the text first, then matches it whole. The naming functions go the other way for people
 * to read, and not all their output parses back: "r" becomes a number that prints as "KeyR", which
 * parse_key_code does not know. The clash check works on names, not numbers. No state is kept
 * between calls.
 */
#include "hotkey/bindings.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/hotkey_service.h"

namespace sonvik::hotkey {

namespace {

namespace mod = platform::hotkey_modifier;
namespace key = platform::hotkey_key;

using text::ascii_lower;

struct NamedKey {
    std::string_view name;
    uint8_t number;
};

// Names must be lower case here, because the text looked up has been lowered. Aliases such as
// "esc" and "escape" share one number.
constexpr NamedKey NAMED_KEYS[] = {
    {"f1", key::F1},         {"f2", key::F1 + 1},   {"f3", key::F1 + 2},    {"f4", key::F1 + 3},
    {"f5", key::F1 + 4},     {"f6", key::F1 + 5},   {"f7", key::F1 + 6},    {"f8", key::F1 + 7},
    {"f9", key::F1 + 8},     {"f10", key::F1 + 9},  {"f11", key::F1 + 10},  {"f12", key::F1 + 11},
    {"space", key::Space},   {"enter", key::Enter}, {"return", key::Enter}, {"esc", key::Escape},
    {"escape", key::Escape}, {"tab", key::Tab},
};

}  // namespace

// Yields one bit for each name; a caller with several modifiers ORs the results together.
std::optional<uint32_t> parse_modifier(std::string_view text) {
    std::string name = ascii_lower(text);
    if (name == "alt" || name == "option")
        return mod::Alt;
    if (name == "ctrl" || name == "control")
        return mod::Control;
    if (name == "shift")
        return mod::Shift;
    if (name == "cmd" || name == "command" || name == "meta" || name == "super")
        return mod::Super;
    return std::nullopt;
}

std::optional<uint8_t> parse_key_code(std::string_view text) {
    std::string name = ascii_lower(text);
    // Single characters are computed, not looked up: "R" is lowered to 'r' and gives KeyA + 17,
    // "5" gives Digit0 + 5. No table name is one character long, so any other character ends here.
    if (name.size() == 1) {
        char c = name[0];
        if (c >= '0' && c <= '9')
            return static_cast<uint8_t>(key::Digit0 + (c - '0'));
        if (c >= 'a' && c <= 'z')
            return static_cast<uint8_t>(key::KeyA + (c - 'a'));
        return std::nullopt;
    }
    if (name.empty())
        return std::nullopt;
    for (const NamedKey& named : NAMED_KEYS)
        if (named.name == name)
            return named.number;
    return std::nullopt;
}

std::string inactive_combination_text(std::string_view combination, std::string_view reason) {
    return fmt::format("{} 未生效：{}。请换一个组合。", combination, reason);
}

std::optional<std::string> modifier_key_label(std::string_view name) {
    std::optional<uint32_t> bit = parse_modifier(name);
    if (!bit)
        return std::nullopt;
    // Control is the one bit whose label differs from modifier_name(): "control" gives "Ctrl"
    // here, "Control" in logs.
    if (*bit == mod::Control)
        return "Ctrl";
    return std::string(modifier_name(*bit));
}

// Expects exactly one bit; a mask of two modifiers matches no case and gives "?".
std::string_view modifier_name(uint32_t bit) {
    switch (bit) {
        case mod::Alt:
            return "Alt";
        case mod::Control:
            return "Control";
        case mod::Shift:
            return "Shift";
        case mod::Super:
            return "Super";
        default:
            return "?";
    }
}

std::string key_name(uint8_t number) {
    if (number >= key::Digit0 && number <= key::Digit0 + 9)
        return std::string("Digit") + static_cast<char>('0' + number - key::Digit0);
    if (number >= key::KeyA && number <= key::KeyA + 25)
        return std::string("Key") + static_cast<char>('A' + number - key::KeyA);
    if (number >= key::F1 && number <= key::F1 + 11)
        return std::string("F") + std::to_string(number - 159);
    switch (number) {
        case key::Space:
            return "Space";
        case key::Enter:
            return "Enter";
        case key::Escape:
            return "Escape";
        case key::Tab:
            return "Tab";
        default:
            return "Key#" + std::to_string(number);
    }
}

// Example: modifiers {"Shift", "alt", "SHIFT"} with key "R" become {"alt", "shift"} and "r", so
// neither order, case nor repetition hides a clash.
std::optional<CanonicalKeyboardBinding> canonical_keyboard_binding(
    const settings::HotkeySettings& binding) {
    if (!binding.enabled || !binding.keyboard_enabled)
        return std::nullopt;
    if (text::trim(binding.key).empty() || binding.modifiers.empty())
        return std::nullopt;
    std::vector<std::string> modifiers;
    modifiers.reserve(binding.modifiers.size());
    for (const std::string& name : binding.modifiers)
        modifiers.push_back(ascii_lower(name));
    std::sort(modifiers.begin(), modifiers.end());
    // std::unique removes only neighbouring duplicates, hence the sort before it.
    modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
    return CanonicalKeyboardBinding{std::move(modifiers), ascii_lower(binding.key)};
}

core::Status validate_bindings(const settings::AppSettings& settings) {
    const settings::HotkeySettings& toggle = settings.hotkey;
    // With no active hold binding there is nothing to clash with.
    if (!settings.hold_hotkey || !settings.hold_hotkey->enabled)
        return {};
    const settings::HotkeySettings& hold = *settings.hold_hotkey;

    auto toggle_keys = canonical_keyboard_binding(toggle);
    auto hold_keys = canonical_keyboard_binding(hold);
    // Both must hold a value before they are compared, since two empty optionals are equal too and
    // would be reported as a clash.
    if (toggle_keys && hold_keys && *toggle_keys == *hold_keys)
        return core::fail("按一下开始/结束 和 按住录音 不能使用同一个键盘快捷键");

    bool toggle_mouse = toggle.enabled && toggle.mouse_enabled && toggle.mouse_button;
    bool hold_mouse = hold.mouse_enabled && hold.mouse_button;
    // Single click for one binding and double click for the other may share a button. That hold is
    // enabled was settled above.
    if (toggle_mouse && hold_mouse && *toggle.mouse_button == *hold.mouse_button &&
        toggle.mouse_click_mode == hold.mouse_click_mode)
        return core::fail("按一下开始/结束 和 按住录音 不能使用同一个鼠标侧键");
    return {};
}

}  // namespace sonvik::hotkey

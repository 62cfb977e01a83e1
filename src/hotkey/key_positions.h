#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonvik::hotkey {

// Hot keys are places on the keyboard, not the characters a layout prints: Shift+Alt+R is
// the key right of E on a US keyboard, also under AZERTY, Dvorak or a layout without Latin
// letters. These two functions are the one table between key numbers, key names and those
// places, so what a recording stores is what registration grabs.

// The X keycode of the key at a key number's place (its Linux input code + 8, as X servers
// number keys); nullopt for a key number that cannot be bound.
std::optional<uint8_t> x11_keycode_for_key(uint8_t key_number);

// The key name that the settings store for the key at an X keycode's place ("r", "5", "f1",
// "space", "enter", "escape", "tab"), which parse_key_code reads back as that place's key
// number; nullopt for a key that cannot be bound. For recording a binding from a key event
// (Qt's nativeScanCode() is the X keycode under X11).
std::optional<std::string_view> key_name_for_x11_keycode(uint32_t keycode);

}  // namespace sonvik::hotkey

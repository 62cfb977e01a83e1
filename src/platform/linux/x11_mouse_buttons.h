#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonvik::platform::linux_desktop {

// X numbers pointer buttons 1 left, 2 middle, 3 right, 4 to 7 the wheel, 8 back, 9 forward
// and the further side buttons from 10 on. The program's button codes count 0 left, 1 right,
// 2 middle and the side buttons from 3 on; they are what the settings file stores. Left,
// right and the wheel have no code: they are never bound, so never grabbed.
struct XButtonCode {
    unsigned x_button;
    uint8_t code;
};
inline constexpr XButtonCode X_BUTTON_CODES[] = {
    {2, 2},  // middle
    {8, 3},  // back
    {9, 4},  // forward
};
// Side buttons past forward keep counting on from there.
inline constexpr unsigned X_FIRST_EXTRA_BUTTON = 10;
inline constexpr uint8_t FIRST_EXTRA_CODE = 5;
// The last X button a capture listens for; real mice stop well before it.
inline constexpr unsigned X_LAST_CAPTURED_BUTTON = 31;

constexpr std::optional<uint8_t> code_for_x_button(unsigned x_button) {
    for (const XButtonCode& entry : X_BUTTON_CODES)
        if (entry.x_button == x_button)
            return entry.code;
    if (x_button >= X_FIRST_EXTRA_BUTTON && x_button <= 255)
        return static_cast<uint8_t>(x_button - X_FIRST_EXTRA_BUTTON + FIRST_EXTRA_CODE);
    return std::nullopt;
}

constexpr std::optional<unsigned> x_button_for_code(uint8_t code) {
    for (const XButtonCode& entry : X_BUTTON_CODES)
        if (entry.code == code)
            return entry.x_button;
    if (code >= FIRST_EXTRA_CODE && code <= 255 - X_FIRST_EXTRA_BUTTON + FIRST_EXTRA_CODE)
        return unsigned(code - FIRST_EXTRA_CODE) + X_FIRST_EXTRA_BUTTON;
    return std::nullopt;
}

// The X buttons a capture grabs: the middle one and every side button up to the last above.
inline std::vector<unsigned> x_buttons_for_capture() {
    std::vector<unsigned> buttons;
    for (unsigned x = 1; x <= X_LAST_CAPTURED_BUTTON; ++x)
        if (code_for_x_button(x))
            buttons.push_back(x);
    return buttons;
}

}  // namespace sonvik::platform::linux_desktop

/*
 * Maps between hot-key numbers, stored key names and X keycodes through one table of keyboard
 * places. Both lookups scan the table from the start and add the same offset to the input code, so
 * they stay each other's inverse as long as every number and code appears once. A key without a
 * row can be neither grabbed nor recorded.
 */
#include "hotkey/key_positions.h"

#include "platform/hotkey_service.h"

namespace sonvik::hotkey {

namespace {

namespace key = platform::hotkey_key;

struct KeyPosition {
    uint8_t number;
    std::string_view name;
    uint8_t input_code;  // the Linux input code of the key's place
};

// The three helpers do not check their argument: digits '0' to '9', lower-case letters and 1 to 12
// are expected. function(12) is F1 + 11.
constexpr uint8_t digit(char c) {
    return static_cast<uint8_t>(key::Digit0 + (c - '0'));
}
constexpr uint8_t letter(char c) {
    return static_cast<uint8_t>(key::KeyA + (c - 'a'));
}
constexpr uint8_t function(int n) {
    return static_cast<uint8_t>(key::F1 + n - 1);
}

// The codes follow the keyboard rows, not the alphabet, and f11 (87) does not follow f10 (68), so
// they are listed, not computed.
constexpr KeyPosition POSITIONS[] = {
    {digit('1'), "1", 2},       {digit('2'), "2", 3},      {digit('3'), "3", 4},
    {digit('4'), "4", 5},       {digit('5'), "5", 6},      {digit('6'), "6", 7},
    {digit('7'), "7", 8},       {digit('8'), "8", 9},      {digit('9'), "9", 10},
    {digit('0'), "0", 11},      {letter('q'), "q", 16},    {letter('w'), "w", 17},
    {letter('e'), "e", 18},     {letter('r'), "r", 19},    {letter('t'), "t", 20},
    {letter('y'), "y", 21},     {letter('u'), "u", 22},    {letter('i'), "i", 23},
    {letter('o'), "o", 24},     {letter('p'), "p", 25},    {letter('a'), "a", 30},
    {letter('s'), "s", 31},     {letter('d'), "d", 32},    {letter('f'), "f", 33},
    {letter('g'), "g", 34},     {letter('h'), "h", 35},    {letter('j'), "j", 36},
    {letter('k'), "k", 37},     {letter('l'), "l", 38},    {letter('z'), "z", 44},
    {letter('x'), "x", 45},     {letter('c'), "c", 46},    {letter('v'), "v", 47},
    {letter('b'), "b", 48},     {letter('n'), "n", 49},    {letter('m'), "m", 50},
    {function(1), "f1", 59},    {function(2), "f2", 60},   {function(3), "f3", 61},
    {function(4), "f4", 62},    {function(5), "f5", 63},   {function(6), "f6", 64},
    {function(7), "f7", 65},    {function(8), "f8", 66},   {function(9), "f9", 67},
    {function(10), "f10", 68},  {function(11), "f11", 87}, {function(12), "f12", 88},
    {key::Escape, "escape", 1}, {key::Tab, "tab", 15},     {key::Enter, "enter", 28},
    {key::Space, "space", 57},
};

// X keycodes are the kernel's input codes shifted past the eight codes X reserves.
constexpr unsigned X_KEYCODE_OFFSET = 8;

}  // namespace

// Example: the number of "r" finds input code 19 and returns 27. The largest result is 88 + 8 =
// 96, so the cast loses nothing.
std::optional<uint8_t> x11_keycode_for_key(uint8_t key_number) {
    for (const KeyPosition& position : POSITIONS)
        if (position.number == key_number)
            return static_cast<uint8_t>(position.input_code + X_KEYCODE_OFFSET);
    return std::nullopt;
}

// The offset is added to the table's side; subtracting it from a keycode below 8 would wrap
// around. Such a keycode simply matches no row.
std::optional<std::string_view> key_name_for_x11_keycode(uint32_t keycode) {
    for (const KeyPosition& position : POSITIONS)
        if (position.input_code + X_KEYCODE_OFFSET == keycode)
            return position.name;
    return std::nullopt;
}

}  // namespace sonvik::hotkey

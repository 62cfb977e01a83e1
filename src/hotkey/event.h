#pragma once

#include <cstdint>
#include <string_view>

namespace sonvik::hotkey {

// Which recording binding fired.
enum class HotkeyAction : uint8_t {
    Toggle = 0,  // press to start, press again to stop
    Hold = 1,    // record while held
};

// Also the text that log lines show.
constexpr std::string_view action_name(HotkeyAction action) {
    return action == HotkeyAction::Toggle ? "Toggle" : "Hold";
}

// What the main loop receives when a binding is pressed or released.
struct HotkeyEvent {
    HotkeyAction action = HotkeyAction::Toggle;
    bool released = false;

    bool operator==(const HotkeyEvent&) const = default;
};

}  // namespace sonvik::hotkey

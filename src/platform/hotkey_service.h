#pragma once

#include <cstdint>
#include <optional>

#include "core/error.h"

namespace sonvik::platform {

// Modifier bits of a system hot key. They are part of every hot-key id the program logs and
// maps, so they are fixed numbers, not whatever the window system uses underneath.
namespace hotkey_modifier {
inline constexpr uint32_t Alt = 0x1;
inline constexpr uint32_t Control = 0x8;
inline constexpr uint32_t Shift = 0x200;
inline constexpr uint32_t Super = 0x2000;
inline constexpr uint32_t All = Alt | Control | Shift | Super;
}  // namespace hotkey_modifier

// Key numbers of a system hot key: the positions of the keys in the W3C UI Events `code`
// list. Only the keys below can be bound; the ranges are contiguous.
namespace hotkey_key {
inline constexpr uint8_t Digit0 = 5;  // ... Digit9 = 14
inline constexpr uint8_t KeyA = 19;   // ... KeyZ = 44
inline constexpr uint8_t Enter = 57;
inline constexpr uint8_t Space = 62;
inline constexpr uint8_t Tab = 63;
inline constexpr uint8_t Escape = 114;
inline constexpr uint8_t F1 = 160;  // ... F12 = 171
}  // namespace hotkey_key

// The text of the refusal of a combination that another program (another X client) holds; the
// refusal's kind is core::ErrorKind::Taken. The program that held it may be about to let go,
// as a copy of this one that just ended does.
inline constexpr char HOTKEY_TAKEN[] = "该快捷键已被其他程序占用";

struct HotkeyNotification {
    uint32_t id = 0;
    bool pressed = false;  // false: the key went up

    bool operator==(const HotkeyNotification&) const = default;
};

// The window system's global hot keys: key combinations that reach this process whatever
// window has the focus. Every operation may be called from any thread.
class HotkeyService {
public:
    virtual ~HotkeyService() = default;

    // Claims the combination under `id`. Fails when the system refuses it (another program
    // holds it, or the id is already registered); nothing stays claimed then.
    virtual core::Status register_hotkey(uint32_t modifier_bits, uint8_t key_number,
                                         uint32_t id) = 0;
    virtual core::Status unregister_hotkey(uint32_t id) = 0;

    // Waits for the next press or release of a registered combination. A held key gives one
    // press and one release, never repeats. nullopt once the service is shut down.
    virtual std::optional<HotkeyNotification> next_notification() = 0;

    // Gives up every combination and wakes next_notification for good. Idempotent.
    virtual void shutdown() = 0;
};

}  // namespace sonvik::platform

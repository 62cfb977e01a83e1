#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/locked.h"
#include "hotkey/event.h"
#include "hotkey/mouse_binding.h"
#include "platform/hotkey_service.h"
#include "settings/document.h"

namespace sonvik::hotkey {

// One system hot key this manager holds.
struct RegisteredHotkey {
    uint32_t modifier_bits = 0;
    uint32_t id = 0;
    uint8_t key_number = 0;

    bool operator==(const RegisteredHotkey&) const = default;
};

using HotkeyActionMap = std::map<uint32_t, HotkeyAction>;

// Owns every registration of the two recording bindings and turns the system's hot-key
// notifications into HotkeyEvent messages. Used from the main thread only.
class HotkeyManager {
public:
    // Takes over the service (a failure to create it is returned as this call's error),
    // starts the forwarder thread and hands back the receiving end of the event channel.
    static core::Result<std::pair<std::unique_ptr<HotkeyManager>, core::Receiver<HotkeyEvent>>>
    create(core::Result<std::shared_ptr<platform::HotkeyService>> service);

    // Shuts the service down, which releases every combination and ends the forwarder.
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    // Registers the keyboard part, then the mouse part of one binding. Not transactional: an
    // error leaves what was registered before it in place. A disabled binding is skipped.
    core::Status register_binding(HotkeyAction action, const settings::HotkeySettings& binding);

    // Releases every hot key and forgets every side-button binding and click in flight.
    void unregister_all();

    // Starts the side-button listener unless one runs already.
    void ensure_mouse_listener_started();

    const std::vector<RegisteredHotkey>& registered() const { return registered_; }
    const std::shared_ptr<core::Locked<MouseBindingState>>& mouse_state() const {
        return mouse_state_;
    }
    const core::Sender<HotkeyEvent>& event_sender() const { return event_tx_; }

private:
    HotkeyManager(std::shared_ptr<platform::HotkeyService> service,
                  core::Sender<HotkeyEvent> event_tx);

    std::shared_ptr<platform::HotkeyService> manager_;
    std::shared_ptr<core::Locked<HotkeyActionMap>> hotkey_actions_;
    std::shared_ptr<core::Locked<MouseBindingState>> mouse_state_;
    core::Sender<HotkeyEvent> event_tx_;
    std::shared_ptr<std::atomic<bool>> mouse_listener_started_;
    std::vector<RegisteredHotkey> registered_;
    std::thread forwarder_;
};

// Validates both bindings, releases everything and registers the toggle binding, then the
// hold binding. The first error is returned; what was registered before it stays.
core::Status register_all_from_settings(HotkeyManager& manager,
                                        const settings::AppSettings& settings);

}  // namespace sonvik::hotkey

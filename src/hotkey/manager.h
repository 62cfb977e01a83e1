#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/locked.h"
#include "hotkey/event.h"
#include "hotkey/mouse_binding.h"
#include "platform/hotkey_service.h"
#include "platform/mouse_button_listener.h"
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
    // starts the forwarder thread and the side-button listener (made by `mouse_listener`; a
    // listener that cannot be made leaves side buttons without effect until the next try)
    // and hands back the receiving end of the event channel.
    static core::Result<std::pair<std::unique_ptr<HotkeyManager>, core::Receiver<HotkeyEvent>>>
    create(core::Result<std::shared_ptr<platform::HotkeyService>> service,
           platform::MouseButtonListenerFactory mouse_listener = {});

    // Shuts the service and the listener down, which releases every combination and button.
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
    bool mouse_listener_running() const { return mouse_listener_started_->load(); }

    // Capturing a side button for a binding: the next press of any button the listener sees
    // becomes the result, and neither it nor its release reaches anyone. A new capture
    // replaces a running one.
    void begin_mouse_button_capture(HotkeyAction action);
    // Ends a running capture and drops a result not taken yet.
    void cancel_mouse_button_capture();
    std::optional<HotkeyAction> current_mouse_button_capture() const;
    // The finished capture, once.
    std::optional<std::pair<HotkeyAction, uint8_t>> take_mouse_button_capture_result();

    const std::vector<RegisteredHotkey>& registered() const { return registered_; }

    // Why the keyboard part of `binding` does not start `action` now: the system's refusal of
    // its combination ("该快捷键已被其他程序占用"), a key that cannot be bound, or that it was
    // not registered. None when it works, and when there is nothing to register (the binding
    // or its keyboard part switched off, or no complete combination).
    std::optional<std::string> keyboard_problem(HotkeyAction action,
                                                const settings::HotkeySettings& binding) const;
    const std::shared_ptr<core::Locked<MouseBindingState>>& mouse_state() const {
        return mouse_state_;
    }
    const core::Sender<HotkeyEvent>& event_sender() const { return event_tx_; }

private:
    using ListenerSlot = core::Locked<std::shared_ptr<platform::MouseButtonListener>>;

    HotkeyManager(std::shared_ptr<platform::HotkeyService> service,
                  core::Sender<HotkeyEvent> event_tx,
                  platform::MouseButtonListenerFactory mouse_listener);
    // Tells the listener that the buttons to grab changed.
    void refresh_mouse_grabs();

    std::shared_ptr<platform::HotkeyService> manager_;
    std::shared_ptr<core::Locked<HotkeyActionMap>> hotkey_actions_;
    std::shared_ptr<core::Locked<MouseBindingState>> mouse_state_;
    core::Sender<HotkeyEvent> event_tx_;
    std::shared_ptr<std::atomic<bool>> mouse_listener_started_;
    platform::MouseButtonListenerFactory mouse_listener_factory_;
    std::shared_ptr<ListenerSlot> mouse_listener_;
    std::vector<RegisteredHotkey> registered_;
    // The last refusal of each combination that could not be registered, by hot-key id, until
    // it is registered: a later registration of another binding does not make it work.
    std::map<uint32_t, core::Error> keyboard_refusals_;
    std::thread forwarder_;
};

// Validates both bindings, releases everything and registers the toggle binding, then the
// hold binding. The first error is returned; what was registered before it stays.
core::Status register_all_from_settings(HotkeyManager& manager,
                                        const settings::AppSettings& settings);

}  // namespace sonvik::hotkey

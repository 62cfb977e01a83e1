#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input_device_monitor/input_device_monitor.h"

namespace sonvik::input_device_state {

using input_device_monitor::InputDevice;

// One entry of the input-device select; an empty value stands for the system default.
struct InputDeviceOption {
    std::shared_ptr<const std::string> label;
    std::shared_ptr<const std::string> value;
};

// The input-device section's view: cached devices and the saved choice.
struct InputDeviceViewState {
    std::vector<InputDevice> devices;
    std::optional<std::string> selected;
};

// "系统默认" first, then one option per device in the given order: its label, its unique name.
std::vector<InputDeviceOption> build_select_options(const std::vector<InputDevice>& devices);

// The requested device when a fresh scan lists it; none (the system default) otherwise.
std::optional<std::string> normalize_selected_input_device(
    const std::optional<std::string>& requested);

// Resets the saved device to the system default when the cached list (no scan) lacks it;
// true when it did.
bool reset_to_system_default_if_selected_unavailable();

}  // namespace sonvik::input_device_state

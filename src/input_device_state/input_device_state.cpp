/*
 * Turns the monitor's device list into select options and checks device choices against it. A
 * requested choice is checked against a forced scan, which also restarts the monitor's throttle
 * period, while a saved one is checked against the cached list and cleared from the settings when
 * no device matches.
 */
#include "input_device_state/input_device_state.h"

#include "settings/settings.h"

namespace sonvik::input_device_state {

std::vector<InputDeviceOption> build_select_options(const std::vector<InputDevice>& devices) {
    std::vector<InputDeviceOption> options;
    options.reserve(devices.size() + 1);
    options.push_back(
        {std::make_shared<const std::string>("系统默认"), std::make_shared<const std::string>()});
    for (const InputDevice& device : devices)
        options.push_back({std::make_shared<const std::string>(device.label),
                           std::make_shared<const std::string>(device.id)});
    return options;
}

std::optional<std::string> normalize_selected_input_device(
    const std::optional<std::string>& requested) {
    if (!requested)
        return std::nullopt;
    // The scanned list is a temporary that lives until this condition ends, so the pointer from
    // find() is tested here and not kept.
    if (!input_device_monitor::find(input_device_monitor::force_refresh(), *requested))
        return std::nullopt;
    // Returned as given: a choice that matched by description stays a description and is not
    // replaced by the id.
    return requested;
}

bool reset_to_system_default_if_selected_unavailable() {
    const input_device_monitor::InputDeviceSnapshot snapshot = input_device_monitor::snapshot();
    // Before the first scan nothing is known to be gone.
    if (!snapshot.known)
        return false;
    InputDeviceViewState view{snapshot.devices, settings::get_input_device()};
    // No choice or an empty one already means the system default, so there is nothing to reset.
    if (!view.selected || view.selected->empty())
        return false;
    if (input_device_monitor::find(view.devices, *view.selected))
        return false;
    settings::reset_input_device();
    return true;
}

}  // namespace sonvik::input_device_state

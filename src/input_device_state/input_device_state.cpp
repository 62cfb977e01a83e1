#include "input_device_state/input_device_state.h"

#include <algorithm>

#include "input_device_monitor/input_device_monitor.h"
#include "settings/settings.h"

namespace sonvik::input_device_state {

namespace {

bool contains(const std::vector<std::string>& devices, const std::string& name) {
    return std::find(devices.begin(), devices.end(), name) != devices.end();
}

}  // namespace

std::vector<InputDeviceOption> build_select_options(const std::vector<std::string>& devices) {
    std::vector<InputDeviceOption> options;
    options.reserve(devices.size() + 1);
    options.push_back(
        {std::make_shared<const std::string>("系统默认"), std::make_shared<const std::string>()});
    for (const std::string& name : devices) {
        auto text = std::make_shared<const std::string>(name);
        options.push_back({text, text});
    }
    return options;
}

std::optional<std::string> normalize_selected_input_device(
    const std::optional<std::string>& requested) {
    if (!requested)
        return std::nullopt;
    if (!contains(input_device_monitor::force_refresh(), *requested))
        return std::nullopt;
    return requested;
}

bool reset_to_system_default_if_selected_unavailable() {
    const input_device_monitor::InputDeviceSnapshot snapshot = input_device_monitor::snapshot();
    // Before the first scan nothing is known to be gone.
    if (!snapshot.known)
        return false;
    InputDeviceViewState view{snapshot.devices, settings::get_input_device()};
    if (!view.selected || view.selected->empty())
        return false;
    if (contains(view.devices, *view.selected))
        return false;
    settings::reset_input_device();
    return true;
}

}  // namespace sonvik::input_device_state

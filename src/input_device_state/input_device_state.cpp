#include "input_device_state/input_device_state.h"

#include <algorithm>

#include "input_device_monitor/input_device_monitor.h"

namespace sonvik::input_device_state {

std::optional<std::string> normalize_selected_input_device(const std::optional<std::string>& requested) {
    if (!requested || requested->empty()) return std::nullopt;
    auto devices = input_device_monitor::scan_if_needed().devices;
    if (std::find(devices.begin(), devices.end(), *requested) == devices.end()) return std::nullopt;
    return requested;
}

}  // namespace sonvik::input_device_state

#pragma once

#include <string>
#include <vector>

namespace sonvik::input_device_monitor {

struct InputDeviceSnapshot {
    std::vector<std::string> devices;
    bool changed = false;  // since the previous scan
};

// A rescan at most every 3 s; otherwise the cached names.
InputDeviceSnapshot scan_if_needed();

// Rescans now and returns the device names.
std::vector<std::string> force_refresh();

}  // namespace sonvik::input_device_monitor

#include "input_device_monitor/input_device_monitor.h"

namespace sonvik::input_device_monitor {

// Device scanning is not built yet: the list stays empty and never changes.
InputDeviceSnapshot scan_if_needed() { return {}; }
std::vector<std::string> force_refresh() { return {}; }

}  // namespace sonvik::input_device_monitor

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/locked.h"
#include "platform/audio_host.h"

namespace sonvik::input_device_monitor {

struct InputDeviceSnapshot {
    std::vector<std::string> devices;
    bool changed = false;  // this call scanned and the list differs from the one before
    // A scan has run: before the first (which opens the audio system, so it waits until the
    // first window is up) an empty list says nothing about the devices.
    bool known = false;
};

// A cache of input-device names, sorted by byte value without duplicates, rescanned at most
// every 3 s unless the throttle is cleared.
class InputDeviceMonitor {
public:
    InputDeviceMonitor(std::shared_ptr<platform::AudioHost> host, const core::Clock& clock);

    // Scans unless the last scan started less than 3 s ago.
    InputDeviceSnapshot scan_if_needed();
    // The next scan_if_needed scans whatever the time.
    void clear_last_scan() { last_scan_.reset(); }
    InputDeviceSnapshot snapshot() const { return {devices_, false, ever_scanned_}; }

private:
    std::shared_ptr<platform::AudioHost> host_;
    const core::Clock* clock_;
    std::vector<std::string> devices_;
    std::optional<core::Clock::Instant> last_scan_;
    bool ever_scanned_ = false;
};

// The process-wide monitor (program audio host, system clock), created on first use.
core::Locked<InputDeviceMonitor>& global_monitor();

// A throttled scan of the process-wide monitor.
InputDeviceSnapshot scan_if_needed();
// Scans now, starting a new 3-second period, and returns the device names.
std::vector<std::string> force_refresh();
// The cached list without scanning; `changed` is false.
InputDeviceSnapshot snapshot();

}  // namespace sonvik::input_device_monitor

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/locked.h"
#include "platform/audio_host.h"

namespace sonvik::input_device_monitor {

// One input device as the menus show it. Anyone near a Bluetooth or network device can give it
// the description of the user's microphone, so a device is chosen and saved by the server's
// own name for it, which no two devices share; the description is what the user reads.
struct InputDevice {
    std::string id;           // the server's unique name: what choosing it saves
    std::string description;  // what the device calls itself
    std::string label;        // what the menus show: the description, or with the id beside it
                              // when another device has the same description
    bool operator==(const InputDevice&) const = default;
};

// Whether a saved choice names this device: by its unique name, or by its description as a
// settings file written before names were saved holds it.
bool names(const InputDevice& device, const std::string& saved);
// The device a saved choice names in `devices`: the one of that unique name, else the first
// with that description; none when no device matches.
const InputDevice* find(const std::vector<InputDevice>& devices, const std::string& saved);

// The menus' entries for the host's devices: devices without a readable description are left
// out, labels made apart, sorted by label (then name) byte by byte.
std::vector<InputDevice> entries_of(const std::vector<platform::AudioInputDevice>& devices);

struct InputDeviceSnapshot {
    std::vector<InputDevice> devices;
    bool changed = false;  // this call scanned and the list differs from the one before
    // The sound server has listed its devices: before the first listing (the first scan opens
    // the audio system, so it waits until the first window is up) and while no server
    // answers, an empty list says nothing about the devices.
    bool known = false;
};

// A cache of the input devices, rescanned at most every 3 s unless the throttle is cleared.
class InputDeviceMonitor {
public:
    InputDeviceMonitor(std::shared_ptr<platform::AudioHost> host, const core::Clock& clock);

    // Scans unless the last scan started less than 3 s ago. A listing that fails keeps the
    // last list.
    InputDeviceSnapshot scan_if_needed();
    // The two halves of a scan, for a caller that asks the host without holding the monitor:
    // begin_scan() says whether a scan is due (and starts its period); finish_scan() takes
    // what the host listed.
    bool begin_scan();
    InputDeviceSnapshot finish_scan(core::Result<std::vector<platform::AudioInputDevice>> listed);
    const std::shared_ptr<platform::AudioHost>& host() const { return host_; }
    // The next scan_if_needed scans whatever the time.
    void clear_last_scan() { last_scan_.reset(); }
    InputDeviceSnapshot snapshot() const { return {devices_, false, ever_listed_}; }

private:
    std::shared_ptr<platform::AudioHost> host_;
    const core::Clock* clock_;
    std::vector<InputDevice> devices_;
    std::optional<core::Clock::Instant> last_scan_;
    bool ever_listed_ = false;
};

// The process-wide monitor (program audio host, system clock), created on first use.
core::Locked<InputDeviceMonitor>& global_monitor();

// Runs `listener` after every scan of the process-wide monitor that found the list changed, on
// the thread that scanned, with no lock of the monitor held. For views that show whether a
// microphone is there (the onboarding), as the settings window follows the main loop's scans.
void on_list_changed(std::function<void()> listener);

// A throttled scan of the process-wide monitor.
InputDeviceSnapshot scan_if_needed();
// Scans now, starting a new 3-second period, and returns the devices.
std::vector<InputDevice> force_refresh();
// The cached list without scanning; `changed` is false.
InputDeviceSnapshot snapshot();

}  // namespace sonvik::input_device_monitor

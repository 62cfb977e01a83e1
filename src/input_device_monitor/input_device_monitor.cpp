#include "input_device_monitor/input_device_monitor.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/process_state.h"

namespace sonvik::input_device_monitor {

namespace {

constexpr std::chrono::seconds SCAN_INTERVAL{3};

// std::string compares by char, which is signed here; compare as unsigned bytes so non-ASCII
// names sort after ASCII ones.
bool by_bytes(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// A device's description comes from whoever made the device. Its direction controls would
// turn the rest of a menu line around ("\u202egnp.evil-mic" reads "cim-live.png") and its
// control characters break the line: both are shown as the code they are, and act on nothing.
std::string shown_inert(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = [&](size_t k) {
            return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
        };
        const unsigned char b0 = byte(i);
        unsigned code = 0;
        size_t length = 0;
        if (b0 < 0x20 || b0 == 0x7F) {
            code = b0;
            length = 1;
        } else if (b0 == 0xD8 && byte(i + 1) == 0x9C) {
            code = 0x061C;  // Arabic letter mark
            length = 2;
        } else if (b0 == 0xE2 && byte(i + 1) == 0x80 &&
                   (byte(i + 2) == 0x8E || byte(i + 2) == 0x8F ||
                    (byte(i + 2) >= 0xAA && byte(i + 2) <= 0xAE))) {
            code = 0x2000 + (byte(i + 2) - 0x80);  // LRM, RLM, LRE..RLO
            length = 3;
        } else if (b0 == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) >= 0xA6 &&
                   byte(i + 2) <= 0xA9) {
            code = 0x2040 + (byte(i + 2) - 0x80);  // LRI..PDI
            length = 3;
        }
        if (length == 0) {
            out.push_back(text[i++]);
            continue;
        }
        out += fmt::format("<U+{:04X}>", code);
        i += length;
    }
    return out;
}

}  // namespace

bool names(const InputDevice& device, const std::string& saved) {
    return device.id == saved || device.description == saved;
}

const InputDevice* find(const std::vector<InputDevice>& devices, const std::string& saved) {
    for (const InputDevice& device : devices)
        if (device.id == saved)
            return &device;
    for (const InputDevice& device : devices)
        if (device.description == saved)
            return &device;
    return nullptr;
}

std::vector<InputDevice> entries_of(const std::vector<platform::AudioInputDevice>& devices) {
    std::vector<InputDevice> entries;
    std::map<std::string, int> uses;
    for (const platform::AudioInputDevice& device : devices) {
        if (!device.name)
            continue;
        // The same source listed twice is one device.
        if (std::any_of(entries.begin(), entries.end(),
                        [&](const InputDevice& e) { return e.id == device.id; }))
            continue;
        entries.push_back({device.id, *device.name, shown_inert(*device.name)});
        ++uses[*device.name];
    }
    for (InputDevice& entry : entries)
        if (uses[entry.description] > 1)
            entry.label = shown_inert(entry.description + " (" + entry.id + ")");
    std::sort(entries.begin(), entries.end(), [](const InputDevice& a, const InputDevice& b) {
        if (a.label != b.label)
            return by_bytes(a.label, b.label);
        return by_bytes(a.id, b.id);
    });
    return entries;
}

InputDeviceMonitor::InputDeviceMonitor(std::shared_ptr<platform::AudioHost> host,
                                       const core::Clock& clock)
    : host_(std::move(host)), clock_(&clock) {}

bool InputDeviceMonitor::begin_scan() {
    const core::Clock::Instant now = clock_->now();
    if (last_scan_ && now - *last_scan_ < SCAN_INTERVAL)
        return false;
    last_scan_ = now;
    return true;
}

InputDeviceSnapshot InputDeviceMonitor::finish_scan(
    core::Result<std::vector<platform::AudioInputDevice>> listed) {
    // A server that is down or restarting lists nothing, which says nothing about the
    // devices: the last list stands until one is listed again.
    if (!listed)
        return snapshot();
    std::vector<InputDevice> found = entries_of(*listed);
    const bool changed = found != devices_;
    devices_ = std::move(found);
    ever_listed_ = true;
    return {devices_, changed, true};
}

InputDeviceSnapshot InputDeviceMonitor::scan_if_needed() {
    if (!begin_scan())
        return snapshot();
    return finish_scan(host_->input_devices());
}

namespace {

InputDeviceMonitor program_monitor() {
    return InputDeviceMonitor(platform::default_audio_host(), core::system_clock());
}

const bool RESETS = core::register_reset([] { *global_monitor().lock() = program_monitor(); });

}  // namespace

core::Locked<InputDeviceMonitor>& global_monitor() {
    static core::Locked<InputDeviceMonitor> monitor{program_monitor()};
    return monitor;
}

namespace {

struct Listeners {
    std::mutex mutex;
    std::vector<std::function<void()>> all;
};

Listeners& listeners() {
    static Listeners list;
    return list;
}

InputDeviceSnapshot announced(InputDeviceSnapshot snapshot) {
    if (snapshot.changed) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(listeners().mutex);
            due = listeners().all;
        }
        for (const auto& listener : due)
            listener();
    }
    return snapshot;
}

}  // namespace

void on_list_changed(std::function<void()> listener) {
    std::lock_guard lock(listeners().mutex);
    listeners().all.push_back(std::move(listener));
}

namespace {

// The host is asked with the monitor unlocked: a scan on another thread that waits for a
// sound server being reached must not hold up the UI thread's look at the cache.
InputDeviceSnapshot scan(bool forced) {
    std::shared_ptr<platform::AudioHost> host;
    {
        auto monitor = global_monitor().lock();
        if (forced)
            monitor->clear_last_scan();
        if (!monitor->begin_scan())
            return monitor->snapshot();
        host = monitor->host();
    }
    auto listed = host->input_devices();
    InputDeviceSnapshot snapshot = global_monitor().lock()->finish_scan(std::move(listed));
    return announced(std::move(snapshot));
}

}  // namespace

InputDeviceSnapshot scan_if_needed() {
    return scan(false);
}

std::vector<InputDevice> force_refresh() {
    return scan(true).devices;
}

InputDeviceSnapshot snapshot() {
    return global_monitor().lock()->snapshot();
}

}  // namespace sonvik::input_device_monitor

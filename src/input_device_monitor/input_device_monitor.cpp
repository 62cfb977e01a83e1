#include "input_device_monitor/input_device_monitor.h"

#include <algorithm>
#include <chrono>

namespace sonvik::input_device_monitor {

namespace {

constexpr std::chrono::seconds kScanInterval{3};

}  // namespace

InputDeviceMonitor::InputDeviceMonitor(std::shared_ptr<platform::AudioHost> host,
                                       const core::Clock& clock)
    : host_(std::move(host)), clock_(&clock) {}

InputDeviceSnapshot InputDeviceMonitor::scan_if_needed() {
    const core::Clock::Instant now = clock_->now();
    if (last_scan_ && now - *last_scan_ < kScanInterval)
        return {devices_, false, true};
    ever_scanned_ = true;
    last_scan_ = now;

    std::vector<std::string> names;
    if (auto devices = host_->input_devices())
        for (auto& device : *devices)
            if (device.name)
                names.push_back(std::move(*device.name));
    // std::string compares by char, which is signed here; compare as unsigned bytes so
    // non-ASCII names sort after ASCII ones.
    auto by_bytes = [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
    };
    std::sort(names.begin(), names.end(), by_bytes);
    names.erase(std::unique(names.begin(), names.end()), names.end());

    const bool changed = names != devices_;
    devices_ = std::move(names);
    return {devices_, changed, true};
}

core::Locked<InputDeviceMonitor>& global_monitor() {
    static core::Locked<InputDeviceMonitor> monitor{
        InputDeviceMonitor(platform::default_audio_host(), core::system_clock())};
    return monitor;
}

InputDeviceSnapshot scan_if_needed() {
    return global_monitor().lock()->scan_if_needed();
}

std::vector<std::string> force_refresh() {
    auto monitor = global_monitor().lock();
    monitor->clear_last_scan();
    return monitor->scan_if_needed().devices;
}

InputDeviceSnapshot snapshot() {
    return global_monitor().lock()->snapshot();
}

}  // namespace sonvik::input_device_monitor

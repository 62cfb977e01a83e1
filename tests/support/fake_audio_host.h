#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input_device_monitor/input_device_monitor.h"
#include "platform/audio_host.h"

namespace sonvik::test {

// An audio host whose devices, formats and faults a test sets, and whose running stream the
// test feeds by hand (standing in for the capture thread).
class FakeAudioHost final : public platform::AudioHost {
public:
    struct Stream {
        platform::AudioInputDevice device;
        platform::AudioInputConfig config;
        platform::CaptureCallback on_data;
        platform::StreamErrorCallback on_error;
        bool started = false;
        bool released = false;
    };

    std::vector<platform::AudioInputDevice> devices;
    bool listing_fails = false;
    // No server answers: nothing is listed and there is no default device. May change while
    // the recorder's threads ask.
    std::atomic<bool> absent{false};
    std::atomic<int> default_calls{0};
    std::optional<platform::AudioInputDevice> default_device;
    platform::AudioInputConfig config{48000, 1, platform::SampleFormat::F32};
    std::map<std::string, platform::AudioInputConfig> config_by_id;
    bool config_fails = false;
    bool build_fails = false;
    bool start_fails = false;
    // Delivered by start() itself, i.e. before the recorder has finished starting.
    std::vector<float> deliver_on_start;
    // While closed, a stream's start waits, as for a sound server that does not answer.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened_cv;
        bool opened = false;
        int waiting = 0;
        void open() {
            std::lock_guard lock(mutex);
            opened = true;
            opened_cv.notify_all();
        }
        void pass() {
            std::unique_lock lock(mutex);
            ++waiting;
            opened_cv.wait(lock, [&] { return opened; });
        }
    };
    std::shared_ptr<Gate> start_gate;

    int list_calls = 0;
    std::vector<std::shared_ptr<Stream>> streams;  // every stream ever built, in order

    core::Result<std::vector<platform::AudioInputDevice>> input_devices() override {
        ++list_calls;
        if (listing_fails || absent)
            return core::fail("fake: cannot list");
        return devices;
    }
    std::optional<platform::AudioInputDevice> default_input_device() override {
        ++default_calls;
        if (absent)
            return std::nullopt;
        return default_device;
    }
    core::Result<platform::AudioInputConfig> default_input_config(
        const platform::AudioInputDevice& device) override {
        if (config_fails)
            return core::fail("fake: no config");
        if (auto it = config_by_id.find(device.id); it != config_by_id.end())
            return it->second;
        return config;
    }
    core::Result<std::unique_ptr<platform::AudioInputStream>> build_input_stream(
        const platform::AudioInputDevice& device, const platform::AudioInputConfig& cfg,
        platform::CaptureCallback on_data, platform::StreamErrorCallback on_error) override {
        if (build_fails)
            return core::fail("fake: cannot build");
        auto stream =
            std::make_shared<Stream>(Stream{device, cfg, std::move(on_data), std::move(on_error)});
        streams.push_back(stream);
        return std::make_unique<Handle>(stream, this);
    }

    std::shared_ptr<Stream> last() const { return streams.empty() ? nullptr : streams.back(); }

    // Feeds 32-bit float samples to the running stream, as the capture thread would.
    static void feed(Stream& stream, const std::vector<float>& samples) {
        stream.on_data(std::as_bytes(std::span(samples)));
    }

private:
    class Handle final : public platform::AudioInputStream {
    public:
        Handle(std::shared_ptr<Stream> stream, FakeAudioHost* host)
            : stream_(std::move(stream)), host_(host) {}
        ~Handle() override { stream_->released = true; }
        core::Status start() override {
            if (auto gate = host_->start_gate)
                gate->pass();
            if (host_->start_fails)
                return core::fail("fake: cannot start");
            stream_->started = true;
            if (!host_->deliver_on_start.empty())
                feed(*stream_, host_->deliver_on_start);
            return {};
        }

    private:
        std::shared_ptr<Stream> stream_;
        FakeAudioHost* host_;
    };
};

inline platform::AudioInputDevice fake_device(std::string id, std::optional<std::string> name) {
    return {std::move(id), std::move(name)};
}

// Menu entries of devices whose unique name is their description.
inline std::vector<input_device_monitor::InputDevice> entries(
    const std::vector<std::string>& names) {
    std::vector<input_device_monitor::InputDevice> out;
    for (const std::string& name : names)
        out.push_back({name, name, name});
    return out;
}

inline std::vector<std::string> labels(const std::vector<input_device_monitor::InputDevice>& list) {
    std::vector<std::string> out;
    for (const auto& device : list)
        out.push_back(device.label);
    return out;
}

}  // namespace sonvik::test

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/audio_host.h"
#include "recorder/ring_buffer.h"
#include "system_audio/system_audio.h"

namespace sonvik::recorder {

using system_audio::OutputMuteGuard;

// A finished recording: mono samples at the device rate.
struct RawRecording {
    std::vector<float> samples;
    uint32_t sample_rate = 0;
};

// Whether starts mute the system output when the settings ask for it. Only a dictation
// does: a recording made for no one (the permission probe) must leave the speakers alone,
// or a dictation started meanwhile would take the probe's mute for the user's.
enum class OutputMute { FromSettings, Never };

// The microphone recorder: one dictation at a time, from the chosen input device or the
// system default. Not shared between threads; its owner serialises calls. Only the capture
// stream's callbacks run elsewhere, and they never wait for a lock.
class Recorder {
public:
    // An idle recorder on the program's audio host.
    static std::unique_ptr<Recorder> create();
    // An idle recorder on the given host (tests drive a fake one).
    static std::unique_ptr<Recorder> create(std::shared_ptr<platform::AudioHost> host,
                                            OutputMute mute = OutputMute::FromSettings);

    explicit Recorder(std::shared_ptr<platform::AudioHost> host,
                      OutputMute mute = OutputMute::FromSettings);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts capture on the device named `preferred_device` (none: the system default).
    // The value is true when that name was given but not found and the default is used.
    core::Result<bool> start(const std::optional<std::string>& preferred_device);
    // Stops and hands over what was recorded; "无录音数据" when nothing was.
    core::Result<RawRecording> stop_and_take_raw();
    // Stops and drops what was recorded. Always succeeds.
    core::Status stop_and_discard();
    // n loudness values over the last two seconds, oldest first (see RingBuffer).
    std::vector<float> get_recent_amplitudes(uint32_t n) const;

    bool is_recording() const { return stream_ != nullptr; }
    // The device rate of the last started stream; 0 before the first start.
    uint32_t sample_rate() const { return sample_rate_; }
    // Set when the running stream failed (device gone, ...); read and cleared by the owner.
    bool stream_error() const { return stream_error_->load(std::memory_order_relaxed); }
    void clear_stream_error() { stream_error_->store(false, std::memory_order_relaxed); }

private:
    struct Samples {
        std::mutex mutex;
        std::vector<float> data;
    };
    struct Ring {
        explicit Ring(RingBuffer r) : ring(std::move(r)) {}
        mutable std::mutex mutex;
        RingBuffer ring;
    };

    void release_stream();

    std::shared_ptr<platform::AudioHost> host_;
    OutputMute output_mute_;
    std::unique_ptr<platform::AudioInputStream> stream_;
    std::shared_ptr<Samples> samples_;
    std::shared_ptr<Ring> ring_;
    std::shared_ptr<std::atomic<bool>> stream_error_;
    uint32_t sample_rate_ = 0;
    std::optional<OutputMuteGuard> mute_guard_;
};

}  // namespace sonvik::recorder

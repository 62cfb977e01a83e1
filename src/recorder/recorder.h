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
// stream's callbacks and a start in the background run elsewhere, and they never wait for a
// lock the owner holds for long.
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

    // Starts capture on the device named `preferred_device` (none: the system default), by the
    // server's unique name or, as older settings hold it, by its description. The value is
    // true when that name was given but not found and the default is used. Waits for the
    // sound server.
    core::Result<bool> start(const std::optional<std::string>& preferred_device);
    // The same without waiting: the start runs on a thread of its own, the recorder counts
    // as recording meanwhile, and take_start_outcome() gives the result once it is in. Fails
    // at once only while a recording runs ("已在录音中").
    core::Status start_in_background(const std::optional<std::string>& preferred_device);
    // The result of the last background start, once; none while it runs or after it was taken.
    std::optional<core::Result<bool>> take_start_outcome();
    // Goes on with the recording after its stream failed: what was recorded stays, and a new
    // stream on `preferred_device` (the default when it is gone) adds to it at the recording's
    // rate. With `until_back`, a sound server that is not there yet is waited for until it is
    // or the recording stops; otherwise there is one try. Its outcome comes as a start's does
    // (take_start_outcome). Fails at once when no recording runs.
    core::Status resume_in_background(const std::optional<std::string>& preferred_device,
                                      bool until_back);
    // Blocks until the last start has its result (for tests and for probes off the UI thread).
    void wait_for_start() const;

    // Stops and hands over what was recorded; "无录音数据" when nothing was. A start still
    // under way is given up (its stream closes when it is in).
    core::Result<RawRecording> stop_and_take_raw();
    // Stops and drops what was recorded. Always succeeds.
    core::Status stop_and_discard();
    // n loudness values over the last two seconds, oldest first (see RingBuffer).
    std::vector<float> get_recent_amplitudes(uint32_t n) const;

    // A start under way or a stream running.
    bool is_recording() const;
    bool is_starting() const;
    // The device rate of the last started stream; 0 before the first start.
    uint32_t sample_rate() const;
    // Set when the running stream failed (device gone, ...); read and cleared by the owner.
    bool stream_error() const { return stream_error_->load(std::memory_order_relaxed); }
    // Why, while the flag is set.
    std::optional<platform::StreamFailure> stream_failure() const;
    void clear_stream_error() { stream_error_->store(false, std::memory_order_relaxed); }

    struct Shared;
    struct Attempt;

private:
    void release_stream();

    std::shared_ptr<platform::AudioHost> host_;
    OutputMute output_mute_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::atomic<bool>> stream_error_;
    std::shared_ptr<Attempt> attempt_;
    uint32_t last_rate_ = 0;
};

}  // namespace sonvik::recorder

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sonvik::platform {

// Sample formats an audio system may offer for input. The recorder takes only the first four.
enum class SampleFormat { I8, I16, I32, F32, I64, U8, U16, U32, U64, F64, Unknown };

// The printed name of a format ("I16", "U8", ...).
std::string_view sample_format_name(SampleFormat format);

struct AudioInputConfig {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    SampleFormat format = SampleFormat::Unknown;
};

struct AudioInputDevice {
    std::string id;                   // what the host opens the device by
    std::optional<std::string> name;  // what the user sees and saves; none when unreadable
};

// Why a running stream failed: what the recorder does next depends on it.
enum class StreamFailure {
    DeviceGone,  // the server says the device went away
    ServerGone,  // the connection to the sound server ended (crash, restart)
    Stalled,     // no data came for a while: the server or the device is hung
};

// A sound output (a sink), by the server's unique name for it.
struct OutputDevice {
    std::string sink;
    bool muted = false;
};
// The outcome of setting an output's mute; see AudioHost::set_output_muted.
using MuteDone = std::function<void(core::Status)>;

// One buffer of interleaved samples in the stream's format. Runs on the capture thread and
// must not block.
using CaptureCallback = std::function<void(std::span<const std::byte> data)>;
// The stream failed (device gone, no data, the audio system broke). May run on any thread.
using StreamErrorCallback = std::function<void(StreamFailure why, const std::string& message)>;

// A built input stream. Dropping it stops capture; once the destructor returns no callback
// runs any more.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    virtual core::Status start() = 0;
};

// The audio system as the recorder and the device list see it.
class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Input-capable devices in the order the system lists them.
    virtual core::Result<std::vector<AudioInputDevice>> input_devices() = 0;
    // The device the system uses for input by default.
    virtual std::optional<AudioInputDevice> default_input_device() = 0;
    virtual core::Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) = 0;
    virtual core::Result<std::unique_ptr<AudioInputStream>> build_input_stream(
        const AudioInputDevice& device, const AudioInputConfig& config, CaptureCallback on_data,
        StreamErrorCallback on_error) = 0;
    // The output the user hears now (the system's default sink) and its mute, as last known.
    virtual core::Result<OutputDevice> default_output() { return core::fail("没有可用的音频输出"); }
    // Mutes or unmutes the named output without waiting for the server. `done` (may be
    // empty) runs once with the outcome: on the host's thread, or at once when nothing could
    // be asked; it may call set_output_muted again, and nothing else of the host.
    virtual void set_output_muted(const std::string& sink, bool muted, MuteDone done) {
        (void)sink;
        (void)muted;
        if (done)
            done(core::fail("没有可用的音频输出"));
    }
    // `listener` runs on the host's thread each time outputs may have come (back): the
    // connection to the server was made again, or a sink appeared. The same rules as for
    // `done` above.
    virtual void on_outputs_appeared(std::function<void()> listener) { (void)listener; }
    // Ends what the host keeps running (streams, connections, threads) for good; see
    // shut_down_audio().
    virtual void shutdown() {}
};

// Makes the host of the running program: the platform's sound server. Installed once at
// start-up, before anything asks for audio.
using AudioHostFactory = std::function<core::Result<std::shared_ptr<AudioHost>>()>;
void install_audio_host_factory(AudioHostFactory make);

// The host of the running program, made with the installed factory the first time it is
// asked anything (so the platform's audio library is not even opened before then). Without a
// factory every question fails.
std::shared_ptr<AudioHost> default_audio_host();

// Ends the program's audio before the process exits, as the exit handlers must not: running
// streams stop without an error callback, the connection to the sound server closes and its
// thread ends; later questions fail and later streams do not start. Safe at any moment (also
// before the host was ever made, and during a reconnect), from any thread, more than once.
void shut_down_audio();

}  // namespace sonvik::platform

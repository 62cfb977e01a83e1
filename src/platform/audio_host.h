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

// One buffer of interleaved samples in the stream's format. Runs on the capture thread and
// must not block.
using CaptureCallback = std::function<void(std::span<const std::byte> data)>;
// The stream failed (device gone, no data, the audio system broke). May run on any thread.
using StreamErrorCallback = std::function<void(const std::string& message)>;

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

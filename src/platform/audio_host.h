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
};

// The host of the running program (Qt Multimedia over the system's audio server).
std::shared_ptr<AudioHost> default_audio_host();

}  // namespace sonvik::platform

#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/audio_host.h"

namespace sonvik::platform {

// Input devices and capture through Qt Multimedia. Devices are Qt's audio inputs: `id` is the
// audio server's source name, `name` its description. Each stream captures on a thread of
// its own, because Qt delivers data on the thread that owns the source.
//
// Qt does not tell when a device goes away on PulseAudio (the stream is moved to another
// source, or just goes quiet), so every stream watches for itself: its device leaving the
// list, no data for `silence_limit`, or Qt's fatal error each raise the error callback once.
class QtAudioHost final : public AudioHost {
public:
    struct Options {
        std::chrono::milliseconds device_poll{500};
        std::chrono::milliseconds silence_limit{3000};
        // How much audio the server gathers before it hands a buffer over. Small, so that the
        // first buffer of a recording arrives soon after the start: the user speaks at once.
        std::chrono::milliseconds capture_buffer{20};
    };

    QtAudioHost() = default;
    explicit QtAudioHost(Options options) : options_(options) {}

    core::Result<std::vector<AudioInputDevice>> input_devices() override;
    // The source the audio server names as its default; Qt's own default is merely the first
    // source it lists. Qt's is used only when the server cannot be asked.
    std::optional<AudioInputDevice> default_input_device() override;
    core::Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) override;
    core::Result<std::unique_ptr<AudioInputStream>> build_input_stream(
        const AudioInputDevice& device, const AudioInputConfig& config, CaptureCallback on_data,
        StreamErrorCallback on_error) override;

private:
    Options options_;
};

// The name of the audio server's default source, asked over a connection the process keeps
// open (no child process); none when the server cannot be asked within a short time.
std::optional<std::string> server_default_source();

}  // namespace sonvik::platform

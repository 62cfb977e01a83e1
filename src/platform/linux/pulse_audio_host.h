#pragma once

#include <chrono>
#include <memory>

#include "platform/audio_host.h"

namespace sonvik::platform::linux_desktop {

// Capture, the device list and the default source through one connection to the sound server
// (PulseAudio, or PipeWire's server for its clients), on libpulse's own thread. The connection
// makes itself anew whenever the server goes away or is not there yet, so a server that
// restarts, or that starts after the program, is found again without a restart. The sources
// and the default one are kept in a cache that the server's change events keep current:
// asking for them costs no round trip. Devices are the sources that are not a sink's monitor:
// `id` is the source's name, `name` its description.
//
// Capture runs on the connection's thread, so every stream's data callback and error callback
// run there; neither may block. A stream fails (its error callback runs once) when its source
// goes away (it is never moved to another one), when the server goes away, or when no data
// came for `silence_limit`.
class PulseAudioHost final : public AudioHost {
public:
    struct Options {
        // The longest pause between two tries to reach a server that is not there; each
        // question asked meanwhile tries at once.
        std::chrono::milliseconds reconnect_limit{1000};
        // How long a question waits for a connection that is being made.
        std::chrono::milliseconds answer_limit{500};
        // How long a stream's start waits for the server to open it.
        std::chrono::milliseconds start_limit{2000};
        // How much audio the server gathers before it hands a buffer over. Small, so that the
        // first buffer of a recording arrives soon after the start: the user speaks at once.
        // Not smaller: with 5 or 10 ms, a PulseAudio server on a machine with every core busy
        // now and then handed a stream on an idle device's monitor nothing at all. PipeWire runs
        // its graph in periods of about this length, so there the first buffer comes about
        // 18 ms after the stream is ready.
        std::chrono::milliseconds capture_buffer{20};
        std::chrono::milliseconds silence_limit{3000};
    };

    // Loads the client library and starts connecting; does not wait for the server.
    static core::Result<std::shared_ptr<PulseAudioHost>> create(Options options);
    static core::Result<std::shared_ptr<PulseAudioHost>> create() { return create(Options{}); }
    ~PulseAudioHost() override;

    core::Result<std::vector<AudioInputDevice>> input_devices() override;
    // The server's default source; the first device when the server names none of them.
    std::optional<AudioInputDevice> default_input_device() override;
    // The source's own rate and channels, in the nearest format the recorder takes (the
    // server converts).
    core::Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) override;
    core::Result<std::unique_ptr<AudioInputStream>> build_input_stream(
        const AudioInputDevice& device, const AudioInputConfig& config, CaptureCallback on_data,
        StreamErrorCallback on_error) override;

    // The server's default sink, from what its change events keep current: no round trip.
    core::Result<OutputDevice> default_output() override;
    void set_output_muted(const std::string& sink, bool muted, MuteDone done) override;
    void on_outputs_appeared(std::function<void()> listener) override;

    // Ends every stream without an error callback, closes the connection and stops its
    // thread; later questions fail and later streams do not start. Safe at any time and from
    // any thread but the connection's, and more than once.
    void shutdown() override;

    class Connection;

private:
    explicit PulseAudioHost(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}

    std::shared_ptr<Connection> connection_;
};

// Makes the sound server's host the program's own (default_audio_host()); it is made the
// first time the program asks for audio.
void install_pulse_audio_host();

}  // namespace sonvik::platform::linux_desktop

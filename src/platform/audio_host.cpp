/*
 * Gives the program a single audio host object that forwards each question to a real host, which
 * an installed factory builds on first use. Callers may take the handle before a factory exists,
 * because the choice to refuse, build or reuse is made again at every call, under one mutex. The
 * forwarded call itself runs after that mutex is released. Shutdown closes the object to later
 * questions, and the registered reset returns it to its initial state.
 */
#include "platform/audio_host.h"

#include <mutex>
#include <utility>

#include "core/process_state.h"

namespace sonvik::platform {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
            return "I8";
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::I64:
            return "I64";
        case SampleFormat::U8:
            return "U8";
        case SampleFormat::U16:
            return "U16";
        case SampleFormat::U32:
            return "U32";
        case SampleFormat::U64:
            return "U64";
        case SampleFormat::F64:
            return "F64";
        case SampleFormat::Unknown:
            break;
    }
    return "Unknown";
}

namespace {

// Stands for the program's host until it is made, and for good once it is shut down. Never
// destroyed: the exit handlers must not tear the audio down while its thread may still run.
class ProgramAudioHost final : public AudioHost {
public:
    core::Result<std::vector<AudioInputDevice>> input_devices() override {
        auto made = host();
        if (!made)
            return core::failed(made);
        return (*made)->input_devices();
    }

    std::optional<AudioInputDevice> default_input_device() override {
        auto made = host();
        if (!made)
            return std::nullopt;
        return (*made)->default_input_device();
    }

    core::Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) override {
        auto made = host();
        if (!made)
            return core::failed(made);
        return (*made)->default_input_config(device);
    }

    core::Result<std::unique_ptr<AudioInputStream>> build_input_stream(
        const AudioInputDevice& device, const AudioInputConfig& config, CaptureCallback on_data,
        StreamErrorCallback on_error) override {
        auto made = host();
        if (!made)
            return core::failed(made);
        return (*made)->build_input_stream(device, config, std::move(on_data), std::move(on_error));
    }

    core::Result<OutputDevice> default_output() override {
        auto made = host();
        if (!made)
            return core::failed(made);
        return (*made)->default_output();
    }

    void set_output_muted(const std::string& sink, bool muted, MuteDone done) override {
        auto made = host();
        // With no host to ask, `done` runs here on the caller's own thread, before this method
        // returns.
        if (!made) {
            if (done)
                done(core::failed(made));
            return;
        }
        (*made)->set_output_muted(sink, muted, std::move(done));
    }

    void on_outputs_appeared(std::function<void()> listener) override {
        // Registering a listener counts as a question, so it can build the host; if there is none,
        // the listener is dropped and not kept for a later one.
        if (auto made = host())
            (*made)->on_outputs_appeared(std::move(listener));
    }

    void shutdown() override {
        std::shared_ptr<AudioHost> made;
        {
            // Only the flag and the pointer copy need the lock. The host's own shutdown may wait
            // and run mute callbacks, and one that asked this object again would deadlock if
            // mutex_ were still held.
            std::lock_guard lock(mutex_);
            closed_ = true;
            made = host_;
        }
        if (made)
            made->shutdown();
    }

    // Affects only a build still to come: a host already made, or a failure already remembered,
    // stays until reset().
    void install(AudioHostFactory make) {
        std::lock_guard lock(mutex_);
        make_ = std::move(make);
    }

    // As at the start: nothing installed, nothing made. The host made before ends when its
    // last holder lets it go, outside the lock.
    void reset() {
        std::shared_ptr<AudioHost> made;
        {
            std::lock_guard lock(mutex_);
            make_ = nullptr;
            closed_ = false;
            made = std::exchange(host_, nullptr);
            failure_.reset();
        }
    }

private:
    // The factory runs with mutex_ held, so when two threads ask first at once, one builds and the
    // other waits and gets the same host. The factory must therefore not call back into this
    // object. The returned copy keeps the host alive for the caller even if reset() drops host_
    // meanwhile.
    core::Result<std::shared_ptr<AudioHost>> host() {
        std::lock_guard lock(mutex_);
        if (closed_)
            return core::fail("音频系统已关闭");
        if (!host_ && !failure_) {
            // A missing factory is not stored in failure_, so a question asked too early fails but
            // one after install() can succeed. A factory that ran and failed is not tried again
            // before reset().
            if (!make_)
                return core::fail("没有可用的音频系统");
            if (auto made = make_())
                host_ = std::move(*made);
            else
                failure_ = std::move(made.error());
        }
        if (failure_)
            return core::fail(*failure_);
        return host_;
    }

    std::mutex mutex_;
    AudioHostFactory make_;
    bool closed_ = false;
    std::shared_ptr<AudioHost> host_;
    std::optional<core::Error> failure_;
};

const std::shared_ptr<ProgramAudioHost>& program_host() {
    // The shared_ptr itself is on the heap and never deleted, so its reference keeps the count
    // above zero through process exit.
    static const auto* const host =
        new std::shared_ptr<ProgramAudioHost>(std::make_shared<ProgramAudioHost>());
    return *host;
}

const bool RESETS = core::register_reset([] { program_host()->reset(); });

}  // namespace

void install_audio_host_factory(AudioHostFactory make) {
    program_host()->install(std::move(make));
}

std::shared_ptr<AudioHost> default_audio_host() {
    return program_host();
}

void shut_down_audio() {
    program_host()->shutdown();
}

}  // namespace sonvik::platform

#include <memory>

#include "core/shared_library.h"
#include "platform/audio_host.h"

namespace sonvik::platform {

namespace {

// The audio module (Qt Multimedia over the sound server) as a library of its own: Qt
// Multimedia, the sound server's client library and what they pull in are a good part of what
// the loader would otherwise map before the first window, and nothing needs them that early.
struct AudioModule {
    static constexpr const char* soname = "libsonvik-audio.so";

    AudioHost* (*create_host)() = nullptr;

    void bind(core::SharedLibrary& library) {
        library.bind(create_host, "sonvik_create_qt_audio_host");
    }
};

// Stands for the module's host, which is made the first time anything is asked of it.
class ModuleAudioHost final : public AudioHost {
public:
    core::Result<std::vector<AudioInputDevice>> input_devices() override {
        auto loaded = host();
        if (!loaded) return std::unexpected(loaded.error());
        return (*loaded)->input_devices();
    }

    std::optional<AudioInputDevice> default_input_device() override {
        auto loaded = host();
        if (!loaded) return std::nullopt;
        return (*loaded)->default_input_device();
    }

    core::Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) override {
        auto loaded = host();
        if (!loaded) return std::unexpected(loaded.error());
        return (*loaded)->default_input_config(device);
    }

    core::Result<std::unique_ptr<AudioInputStream>> build_input_stream(
        const AudioInputDevice& device, const AudioInputConfig& config, CaptureCallback on_data,
        StreamErrorCallback on_error) override {
        auto loaded = host();
        if (!loaded) return std::unexpected(loaded.error());
        return (*loaded)->build_input_stream(device, config, std::move(on_data),
                                             std::move(on_error));
    }

private:
    // Made once, on whichever thread asks first, and kept for the life of the process, like
    // the module itself.
    static core::Result<AudioHost*> host() {
        static const core::Result<AudioHost*> made = []() -> core::Result<AudioHost*> {
            const auto& module = core::load_once<AudioModule>();
            if (!module) return std::unexpected(module.error());
            return module->create_host();
        }();
        return made;
    }
};

}  // namespace

std::shared_ptr<AudioHost> default_audio_host() {
    static const std::shared_ptr<AudioHost> host = std::make_shared<ModuleAudioHost>();
    return host;
}

}  // namespace sonvik::platform

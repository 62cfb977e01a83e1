#include "permissions/permissions.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "input/input.h"
#include "logger.h"
#include "platform/audio_host.h"
#include "recorder/recorder.h"

namespace sonvik::permissions {

namespace {

const logger::Target LOG{"sonvik::permissions"};

using std::chrono::milliseconds;

}  // namespace

void request_microphone_permission(std::shared_ptr<platform::AudioHost> host) {
    // A recorder of its own: a recording the user starts meanwhile keeps the program's one.
    // It never mutes the output: that is a dictation's, and one started during the probe
    // would otherwise keep the probe's mute as the state to return to.
    std::unique_ptr<recorder::Recorder> probe =
        recorder::Recorder::create(std::move(host), recorder::OutputMute::Never);
    if (auto started = probe->start(std::nullopt); !started) {
        LOG.debug("启动时麦克风探测失败（可能未授权）: {}", started.error());
        return;
    }
    std::this_thread::sleep_for(milliseconds(150));
    [[maybe_unused]] auto discarded = probe->stop_and_discard();
}

void request_microphone_permission() {
    request_microphone_permission(platform::default_audio_host());
}

void request_permissions_on_startup(std::stop_token stop) {
    request_microphone_permission();
    std::mutex mutex;
    std::condition_variable_any paused;
    std::unique_lock lock(mutex);
    if (paused.wait_for(lock, stop, milliseconds(400), [] { return false; }) ||
        stop.stop_requested())
        return;
    // Making the simulator is the check: it fails when input cannot be simulated.
    if (auto typer = input::create_text_typer(); !typer)
        LOG.debug("启动时辅助功能探测失败（可能未授权）: {}", typer.error());
}

bool is_microphone_usable(platform::AudioHost& host) {
    // The device answering is the test; a stream is not opened: the onboarding asks at every
    // render, and opening the microphone that often would hold up the window.
    std::optional<platform::AudioInputDevice> device = host.default_input_device();
    return device && host.default_input_config(*device).has_value();
}

bool is_microphone_usable() {
    return is_microphone_usable(*platform::default_audio_host());
}

bool is_accessibility_trusted() {
    return input::create_text_typer().has_value();
}

}  // namespace sonvik::permissions

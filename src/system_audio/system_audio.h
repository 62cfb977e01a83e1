#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "platform/audio_host.h"

namespace sonvik::system_audio {

// How long muting waits for the sound server's answer: it runs while a recording starts, off
// the UI thread, and a server that does not answer must not hold the recording up for long.
inline constexpr std::chrono::milliseconds MUTE_ANSWER_LIMIT{1500};

// Mutes the output the user hears (the sound server's default sink, by its name) for the time
// of a recording, and afterwards puts back that same sink's mute state, whichever output is
// the default by then. A guard exists only once muting succeeded; it restores at most once,
// at the latest when it is destroyed, so dropping a recorder (quitting mid-recording
// included) never leaves the speakers muted. The restore never waits for the server: one that
// fails (the server is down) is tried again as soon as the server is back.
//
// While the program owes a sink its sound (muted by a recording, not before), a note in the
// application data folder names it (the note outlives the process and the session, as the
// sound server's mute does): a process that ends without restoring (killed, crashed) has the
// next start put back exactly those sinks (restore_output_left_muted). What the program owes is
// known from its own bookkeeping, never from the note alone, so a note that cannot be written or
// removed is logged and never makes the program unmute what the user muted.
class OutputMuteGuard {
public:
    // None when `enabled` is false (nothing is asked) or when muting failed (logged). Waits
    // for the server's answer, at most MUTE_ANSWER_LIMIT.
    static std::optional<OutputMuteGuard> activate_if_needed(
        bool enabled, std::shared_ptr<platform::AudioHost> host = platform::default_audio_host());
    // The same, with `audio.auto_mute_output_during_recording` from the settings file
    // (absent counts as off).
    static std::optional<OutputMuteGuard> activate_from_settings(
        std::shared_ptr<platform::AudioHost> host = platform::default_audio_host());

    OutputMuteGuard(OutputMuteGuard&& other) noexcept;
    OutputMuteGuard& operator=(OutputMuteGuard&& other) noexcept;
    OutputMuteGuard(const OutputMuteGuard&) = delete;
    OutputMuteGuard& operator=(const OutputMuteGuard&) = delete;
    ~OutputMuteGuard();

    // Puts back the state from before muting on the sink that was muted; returns at once. A
    // failure is logged and tried again when the server is back. Later calls do nothing.
    void restore();

    bool previously_muted() const { return previously_muted_; }
    bool active() const { return active_; }
    const std::string& sink() const { return sink_; }

private:
    OutputMuteGuard(bool previously_muted, std::string sink,
                    std::shared_ptr<platform::AudioHost> host)
        : previously_muted_(previously_muted),
          active_(true),
          sink_(std::move(sink)),
          host_(std::move(host)) {}

    bool previously_muted_ = false;
    bool active_ = false;
    std::string sink_;
    std::shared_ptr<platform::AudioHost> host_;
};

// Mutes or unmutes the named sink and waits for the answer (at most `limit`).
core::Status set_output_muted(platform::AudioHost& host, const std::string& sink, bool muted,
                              std::chrono::milliseconds limit = MUTE_ANSWER_LIMIT);

// The note naming the sinks the program owes their sound, for this machine's sound server;
// none without a usable data folder.
std::optional<std::filesystem::path> muted_output_note();

// For the start: when a run before this one ended with sinks muted by the program, puts their
// sound back (without waiting: a server that is not there yet gets it when it comes), unless
// a recording of this run holds them muted by now. Returns at once.
void restore_output_left_muted(
    std::shared_ptr<platform::AudioHost> host = platform::default_audio_host());

}  // namespace sonvik::system_audio

#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace sonvik::system_audio {

// How the sound server is reached. The default runs `pactl` from PATH; tests point it at a
// stand-in. A sound server that does not answer must not hold up the start of a recording.
struct Pactl {
    std::string program = "pactl";
    std::chrono::milliseconds time_limit = std::chrono::seconds(2);
};

// Mutes the default output for the time of a recording and puts its mute state back
// afterwards. A guard exists only once muting succeeded; it restores at most once, at the
// latest when it is destroyed, so dropping a recorder (quitting mid-recording included)
// never leaves the speakers muted.
//
// A process that ends without restoring (killed, crashed) leaves a note in the runtime folder
// (it outlives the process, not the session) while the output is muted by the program and was
// not before: the next start puts the sound back (restore_output_left_muted), and a guard made
// while the note is there takes "not muted" as the state before, never the program's own mute.
class OutputMuteGuard {
public:
    // None when `enabled` is false (nothing runs) or when muting failed (logged). Blocks
    // until the sound server has answered or the time limit passed.
    static std::optional<OutputMuteGuard> activate_if_needed(bool enabled, const Pactl& pactl = {});
    // The same, with `audio.auto_mute_output_during_recording` from the settings file
    // (absent counts as off).
    static std::optional<OutputMuteGuard> activate_from_settings(const Pactl& pactl = {});

    OutputMuteGuard(OutputMuteGuard&& other) noexcept;
    OutputMuteGuard& operator=(OutputMuteGuard&& other) noexcept;
    OutputMuteGuard(const OutputMuteGuard&) = delete;
    OutputMuteGuard& operator=(const OutputMuteGuard&) = delete;
    ~OutputMuteGuard();

    // Puts back the state from before muting; a failure is logged and leaves the output as
    // it is. Later calls do nothing.
    void restore();

    bool previously_muted() const { return previously_muted_; }
    bool active() const { return active_; }

private:
    OutputMuteGuard(bool previously_muted, Pactl pactl)
        : previously_muted_(previously_muted), active_(true), pactl_(std::move(pactl)) {}

    bool previously_muted_ = false;
    bool active_ = false;
    Pactl pactl_;
};

// Mutes or unmutes the default output.
core::Status set_output_muted(bool muted, const Pactl& pactl = {});

// The note that the program muted the output and still owes the sound back; none without a
// usable runtime folder.
std::optional<std::filesystem::path> muted_output_note();

// For the start: when a run before this one ended with the output muted by the program, puts
// the sound back (on a thread of its own, so nothing waits for the sound server), unless a
// recording of this run holds it muted by now. Returns at once.
void restore_output_left_muted(const Pactl& pactl = {});
// The same, done before it returns; whether it put the sound back.
bool restore_output_left_muted_now(const Pactl& pactl = {});

}  // namespace sonvik::system_audio

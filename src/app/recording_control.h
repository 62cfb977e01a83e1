#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "asr/asr_backend.h"
#include "core/global.h"
#include "core/locked.h"
#include "hotkey/event.h"
#include "tray/tray.h"
#include "voice_bar_event/voice_bar_event.h"

namespace sonvik::app {

// The binding that owns the running recording; none when idle and while transcribing.
inline core::Global<core::Locked<std::optional<hotkey::HotkeyAction>>> GlobalRecordingHotkeyState;

// What a stop hands to the dictation job.
struct DictationJob {
    std::vector<float> samples;
    uint32_t sample_rate = 0;
    std::shared_ptr<asr::AsrBackend> backend;
};

// Sets or clears the binding that owns the running recording.
void set_active_hotkey_action(std::optional<hotkey::HotkeyAction> action);
// The binding that owns the running recording; none when idle and while transcribing.
std::optional<hotkey::HotkeyAction> active_hotkey_action();

// Opens the voice bar and starts a recording owned by `action`.
void start_recording_from_hotkey(tray::TrayIconController& tray, hotkey::HotkeyAction action);

// Stops the recording; its samples come back as a job, none without data or while
// transcribing.
std::optional<DictationJob> stop_recording_from_hotkey(tray::TrayIconController& tray);

// Routes one hotkey press or release; a stop returns the recording as a job.
std::optional<DictationJob> handle_hotkey_event(tray::TrayIconController& tray,
                                                hotkey::HotkeyAction action, bool released);

// The voice bar's Confirm.
void handle_voice_bar_action(voice_bar_event::VoiceBarAction action,
                             tray::TrayIconController& tray);

// Continues a recording on the system default device after an input stream error.
void recover_from_stream_error(tray::TrayIconController& tray);

// Resamples, saves, recognises, polishes and types one dictation (started on the UI thread).
void run_save_transcribe_and_type(DictationJob job);

// Saves and registers a side button captured for a binding.
void handle_captured_mouse_button();

}  // namespace sonvik::app

#include "app/recording_control.h"

#include "logger.h"

namespace sonvik::app {

namespace {
const logger::Target LOG{"sonvik::app"};
}

// Recording is not wired up yet: events are only logged, so their arrival can be followed.
std::optional<DictationJob> handle_hotkey_event(tray::TrayIconController&, hotkey::HotkeyAction action,
                                                bool released) {
    LOG.info("Hotkey event: {} {}", hotkey::action_name(action), released ? "released" : "pressed");
    return std::nullopt;
}

void handle_voice_bar_action(voice_bar_event::VoiceBarAction, tray::TrayIconController&) {}

void recover_from_stream_error(tray::TrayIconController&) {}

void run_save_transcribe_and_type(DictationJob) {}

void handle_captured_mouse_button() {}

}  // namespace sonvik::app

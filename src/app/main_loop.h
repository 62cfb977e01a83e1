#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "app/recording_control.h"
#include "core/channel.h"
#include "hotkey/event.h"
#include "input_device_monitor/input_device_monitor.h"
#include "tray/tray.h"
#include "voice_bar_event/voice_bar_event.h"

class QTimer;

namespace sonvik::app {

// Everything a tick hands work to. The defaults are the owners of each matter; tests swap
// in recorders to watch the order.
struct MainLoopCallees {
    std::function<std::optional<DictationJob>(tray::TrayIconController&, hotkey::HotkeyAction,
                                              bool)>
        handle_hotkey_event;
    std::function<void(DictationJob)> spawn_dictation;
    std::function<void()> handle_captured_mouse_button;
    std::function<void(voice_bar_event::VoiceBarAction, tray::TrayIconController&)>
        handle_voice_bar_action;
    std::function<void()> open_update_window;
    std::function<void(const std::string&)> show_toast;
    // Starts loading the newly installed model; the model manager's later events wait while
    // `model_load_pending` says it is still under way.
    std::function<void()> reload_asr_backend;
    std::function<bool()> model_load_pending;
    std::function<void(tray::TrayIconController&)> refresh_tray_menu;
    std::function<void()> notify_main_window;
    std::function<void()> notify_update_window;
    std::function<void()> notify_onboarding_window;
    std::function<std::optional<tray::TrayAction>()> poll_tray_event;
    std::function<void(const tray::TrayAction&, tray::TrayIconController&)> handle_tray_action;
    std::function<input_device_monitor::InputDeviceSnapshot()> scan_devices;
    std::function<void(tray::TrayIconController&, const input_device_monitor::InputDeviceSnapshot&)>
        sync_tray_devices;
    std::function<void(tray::TrayIconController&)> update_recording_blink;
    std::function<void()> refresh_voice_bar;
    std::function<void(tray::TrayIconController&)> recover_from_stream_error;

    static MainLoopCallees defaults();
};

// The heartbeat of the application: on the main thread, every 50 ms, it drains what other
// threads queued for the user interface and hands each item to its owner. A hotkey event
// does not wait for the next of those ticks: it brings one about at once.
class MainLoop final : public QObject {
public:
    MainLoop(core::Receiver<hotkey::HotkeyEvent> hotkey_events,
             core::Receiver<voice_bar_event::VoiceBarAction> voice_bar_actions,
             std::unique_ptr<tray::TrayIconController> tray,
             MainLoopCallees callees = MainLoopCallees::defaults(), QObject* parent = nullptr);
    ~MainLoop() override;

    // Runs the first tick now and then one every 50 ms, each timed from the end of the last.
    // From now on a hotkey event, from any thread, also has a tick run at the next turn of the
    // event loop; the events that arrive before it runs share it, and the 50 ms ticks go on
    // as they were.
    void start();
    // One tick. Called again from within itself (a callee running an event loop of its own),
    // it runs once the current one is over instead.
    void tick();

    tray::TrayIconController& tray() { return *tray_; }

private:
    void run_tick();
    void post_tick();

    core::Receiver<hotkey::HotkeyEvent> hotkey_events_;
    core::Receiver<voice_bar_event::VoiceBarAction> voice_bar_actions_;
    std::unique_ptr<tray::TrayIconController> tray_;
    MainLoopCallees callees_;
    QTimer* timer_;
    // A tick asked for by a hotkey event is on its way; set from the senders' threads.
    std::atomic<bool> tick_posted_{false};
    bool ticking_ = false;
    bool tick_again_ = false;
};

}  // namespace sonvik::app

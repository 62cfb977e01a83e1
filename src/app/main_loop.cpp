#include "app/main_loop.h"

#include <QTimer>

#include "app/model_startup.h"
#include "app/tray_actions.h"
#include "db/db.h"
#include "global_toast/global_toast.h"
#include "logger.h"
#include "main_window/main_window.h"
#include "model_manager/model_manager.h"
#include "onboarding_window/onboarding_window.h"
#include "update_window/update_window.h"
#include "updater/updater.h"
#include "window/window.h"

namespace sonvik::app {

namespace {

const logger::Target LOG{"sonvik::app"};
constexpr int PERIOD_MS = 50;

// Takes the front element while holding the lock only for that; the caller acts on it with
// the lock released.
template <typename State, typename F>
auto take_front(core::Locked<State>& locked, F queue_of) {
    return locked.with([&](State& state) {
        auto& queue = queue_of(state);
        using Item = std::decay_t<decltype(queue.front())>;
        std::optional<Item> item;
        if (!queue.empty()) {
            item = std::move(queue.front());
            queue.pop_front();
        }
        return item;
    });
}

}  // namespace

MainLoopCallees MainLoopCallees::defaults() {
    MainLoopCallees c;
    c.handle_hotkey_event = app::handle_hotkey_event;
    c.spawn_dictation = [](DictationJob job) {
        QTimer::singleShot(
            0, [job = std::move(job)]() mutable { run_save_transcribe_and_type(std::move(job)); });
    };
    c.handle_captured_mouse_button = app::handle_captured_mouse_button;
    c.handle_voice_bar_action = app::handle_voice_bar_action;
    c.open_update_window = update_window::open;
    c.show_toast = [](const std::string& text) { global_toast::show_content(text, std::nullopt); };
    c.reload_asr_backend = reload_asr_backend_from_model_manager;
    c.model_load_pending = [] { return model_loads().pending(); };
    c.refresh_tray_menu = [](tray::TrayIconController& tray) { tray.refresh_menu(); };
    c.notify_main_window = main_window::notify_if_open;
    c.notify_update_window = update_window::notify_if_open;
    c.notify_onboarding_window = onboarding_window::notify_if_open;
    c.poll_tray_event = tray::poll_menu_event;
    c.handle_tray_action = app::handle_tray_action;
    c.scan_devices = input_device_monitor::scan_if_needed;
    c.sync_tray_devices = [](tray::TrayIconController& tray,
                             const input_device_monitor::InputDeviceSnapshot& snapshot) {
        tray.sync_input_devices_from_monitor(snapshot.devices, snapshot.changed);
    };
    c.update_recording_blink = [](tray::TrayIconController& tray) {
        tray.update_recording_blink();
    };
    c.refresh_voice_bar = window::refresh_voice_bar_if_recording;
    c.recover_from_stream_error = app::recover_from_stream_error;
    return c;
}

MainLoop::MainLoop(core::Receiver<hotkey::HotkeyEvent> hotkey_events,
                   core::Receiver<voice_bar_event::VoiceBarAction> voice_bar_actions,
                   std::unique_ptr<tray::TrayIconController> tray, MainLoopCallees callees,
                   QObject* parent)
    : QObject(parent),
      hotkey_events_(std::move(hotkey_events)),
      voice_bar_actions_(std::move(voice_bar_actions)),
      tray_(std::move(tray)),
      callees_(std::move(callees)),
      timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    timer_->setInterval(PERIOD_MS);
    connect(timer_, &QTimer::timeout, this, [this] {
        tick();
        timer_->start();
    });
}

MainLoop::~MainLoop() {
    // The senders outlive the loop; none of them may post to it any more.
    hotkey_events_.on_send(nullptr);
}

void MainLoop::start() {
    // Before the start hot keys wait in their queue; the first tick takes them.
    hotkey_events_.on_send([this] {
        if (!tick_posted_.exchange(true))
            post_tick();
    });
    tick();
    timer_->start();
}

void MainLoop::post_tick() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first: an event queued while this tick runs has its own tick after it.
            tick_posted_ = false;
            tick();
        },
        Qt::QueuedConnection);
}

void MainLoop::tick() {
    if (ticking_) {
        tick_again_ = true;
        return;
    }
    ticking_ = true;
    run_tick();
    ticking_ = false;
    if (std::exchange(tick_again_, false) && !tick_posted_.exchange(true))
        post_tick();
}

void MainLoop::run_tick() {
    MainLoopCallees& c = callees_;
    tray::TrayIconController& tray = *tray_;

    // 1. Every hotkey event queued since the last tick, in arrival order.
    while (auto event = hotkey_events_.try_recv()) {
        if (auto job = c.handle_hotkey_event(tray, event->action, event->released))
            c.spawn_dictation(std::move(*job));
    }
    // 2. A side button captured for a binding.
    c.handle_captured_mouse_button();
    // 3. At most one voice-bar action per tick.
    if (auto action = voice_bar_actions_.try_recv())
        c.handle_voice_bar_action(*action, tray);
    // 4. Updater requests: a text is a toast, none opens the update window.
    while (auto request = take_front(
               updater::UPDATE_STATE, [](auto& s) -> auto& { return s.ui_requests; })) {
        if (*request)
            c.show_toast(**request);
        else
            c.open_update_window();
    }
    // 5. Model manager events. A reload loads on a worker; what was queued after it (the
    // "ready" toast) waits until the model is in place.
    while (!(c.model_load_pending && c.model_load_pending())) {
        auto event = take_front(
            model_manager::MODEL_STATE, [](auto& s) -> auto& { return s.events; });
        if (!event)
            break;
        if (std::holds_alternative<model_manager::ReloadMarker>(*event))
            c.reload_asr_backend();
        else
            c.show_toast(std::get<model_manager::Notification>(*event).text);
    }
    // What the database has to tell: a damaged file set aside, a newer version's left alone.
    while (auto notice = db::take_notice())
        c.show_toast(*notice);
    // 6. The update status changed: the tray's update item and the windows follow.
    if (updater::UPDATE_STATE.with([](auto& s) { return std::exchange(s.dirty, false); })) {
        c.refresh_tray_menu(tray);
        c.notify_main_window();
        c.notify_update_window();
    }
    // 7. The model status changed.
    if (model_manager::MODEL_STATE.with([](auto& s) { return std::exchange(s.changed, false); })) {
        c.notify_main_window();
        c.notify_onboarding_window();
    }
    // 8. One tray menu choice.
    if (auto action = c.poll_tray_event())
        c.handle_tray_action(*action, tray);
    // 9. Input devices, scanned when due.
    input_device_monitor::InputDeviceSnapshot snapshot = c.scan_devices();
    c.sync_tray_devices(tray, snapshot);
    // 10. A menu rebuild someone asked for.
    if (tray::MENU_REFRESH_REQUESTED.exchange(false)) {
        c.refresh_tray_menu(tray);
        LOG.info("托盘菜单: 已响应外部刷新请求");
    }
    // 11. The settings window lists the devices too.
    if (snapshot.changed)
        c.notify_main_window();
    // 12-14. Recording look, voice bar, stream recovery.
    c.update_recording_blink(tray);
    c.refresh_voice_bar();
    c.recover_from_stream_error(tray);
}

}  // namespace sonvik::app

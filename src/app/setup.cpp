#include "app/setup.h"

#include <QApplication>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include "app/actions.h"
#include "app/after_first_paint.h"
#include "app/main_loop.h"
#include "app/model_startup.h"
#include "app/recogniser_renewal.h"
#include "app/recording_control.h"
#include "app/tray_actions.h"
#include "asr/global.h"
#include "components/onboarding/steps.h"
#include "core/workers.h"
#include "dictionary/matching.h"
#include "dock_icon/dock_icon.h"
#include "global_toast/global_toast.h"
#include "hotkey/global.h"
#include "hotkey/manager.h"
#include "latency/latency.h"
#include "logger.h"
#include "main_window/main_window.h"
#include "model_manager/model_manager.h"
#include "onboarding_window/onboarding_window.h"
#include "permissions/permissions.h"
#include "recorder/global.h"
#include "recorder/recorder.h"
#include "settings/settings.h"
#include "system_audio/system_audio.h"
#include "themes/themes.h"
#include "tray/tray.h"
#include "update_window/update_window.h"
#include "updater/updater.h"
#include "voice_bar_event/voice_bar_event.h"
#include "window/window.h"

namespace sonvik::app {

namespace {

const logger::Target LOG{"sonvik::app"};

template <typename T>
std::shared_ptr<core::Locked<T>> shared_locked(T value) {
    return std::make_shared<core::Locked<T>>(std::move(value));
}

// The onboarding window when it is open.
QWidget* onboarding_window_open() {
    auto onboarding = onboarding_window::GlobalOnboardingState.get();
    if (!onboarding)
        return nullptr;
    QPointer<QWidget> window =
        onboarding->with([](onboarding_window::OnboardingState& s) { return s.window; });
    return window && window->isVisible() ? window.data() : nullptr;
}

// Keeps the backend found at start, unless the user activated a model meanwhile, which is
// newer.
void install_startup_backend(std::shared_ptr<asr::AsrBackend> backend) {
    bool installed = false;
    if (auto global = asr::GlobalAsrBackend.get())
        global->with([&](std::shared_ptr<asr::AsrBackend>& current) {
            if (!current && backend) {
                current = std::move(backend);
                installed = true;
            }
        });
    if (installed)
        recogniser_renewal().backend_replaced();
}

}  // namespace

void decide_model_and_onboarding(bool backend_loaded) {
    if (!backend_loaded)
        LOG.warn("未发现可用 ASR 模型，将通过后端 catalog 下载默认模型");
    main_window::notify_if_open();

    settings::AppSettings document = settings::load();
    StartupPlan plan = plan_model_and_onboarding(model_manager::active_model_dir().has_value(),
                                                 document.onboarded);
    if (plan.ensure_default_model)
        model_manager::ensure_default_model();
    if (plan.sync_catalog)
        model_manager::sync_catalog();
    if (plan.permission_probe)
        core::workers().start("permissions", permissions::request_permissions_on_startup);
    if (plan.onboarding_step)
        onboarding_window::open_with_initial_step(*plan.onboarding_step);
}

namespace {

// With nothing on disk to check there is no model, and the decision is made at once.
void decide_without_model() {
    model_manager::init();
    decide_model_and_onboarding(false);
}

// Checking the installed model hashes every file and loads it in a child process, and
// loading it spins the recogniser's thread pool: seconds with a real model. That runs on a
// worker, which the quit stops; the backend is in place before dictations that waited for it
// go on, and the decision that depends on it comes back to the UI thread.
void check_installed_model(QApplication& application) {
    model_loads().start({
        .check = [](std::stop_token stop) { return model_manager::init(stop); },
        .load = [] { return model_manager::load_active_backend(); },
        .settle =
            [&application](std::shared_ptr<asr::AsrBackend> backend) {
                const bool loaded = backend != nullptr;
                install_startup_backend(std::move(backend));
                QMetaObject::invokeMethod(
                    &application, [loaded] { decide_model_and_onboarding(loaded); },
                    Qt::QueuedConnection);
            },
    });
}

// Whether start-up has put a window of its own on the screen.
bool window_shown_at_start() {
    return main_window::is_open() || onboarding_window_open();
}

}  // namespace

StartupPlan plan_model_and_onboarding(bool model_installed, bool onboarded) {
    StartupPlan plan;
    if (!model_installed) {
        plan.ensure_default_model = true;
        plan.onboarding_step =
            onboarded ? components::onboarding::MODEL_STEP : components::onboarding::WELCOME_STEP;
    } else {
        plan.sync_catalog = true;
        if (onboarded)
            plan.permission_probe = true;
        else
            plan.onboarding_step = components::onboarding::WELCOME_STEP;
    }
    return plan;
}

void show_on_second_start() {
    if (!onboarding_window::raise_if_open())
        main_window::open();
}

void start_up(QApplication& application, std::unique_ptr<hotkey::HotkeyManager> manager,
              core::Receiver<hotkey::HotkeyEvent> hotkey_events) {
    if (latency::marking()) {
        on_first_paint(application, [] { latency::mark("first window painted"); });
        latency::watch_thread_stalls(&application);
    }
    themes::load_theme();
    install_actions_and_menus(application);

    // App-wide globals, in this order.
    window::GlobalWindowState.set(shared_locked(window::WindowState{}));
    hotkey::GlobalHotkeyManager.set(shared_locked(std::move(manager)));
    recorder::GlobalRecorder.set(shared_locked(recorder::Recorder::create()));
    GlobalRecordingHotkeyState.set(shared_locked(std::optional<hotkey::HotkeyAction>()));
    asr::GlobalAsrBackend.set(shared_locked(std::shared_ptr<asr::AsrBackend>()));
    auto [voice_bar_tx, voice_bar_rx] = core::channel<voice_bar_event::VoiceBarAction>();
    voice_bar_event::GlobalVoiceBarTx.set(
        std::make_shared<core::Sender<voice_bar_event::VoiceBarAction>>(std::move(voice_bar_tx)));
    main_window::init_global();
    onboarding_window::GlobalOnboardingState.set(
        shared_locked(onboarding_window::OnboardingState{}));
    update_window::GlobalUpdateWindowState.set(shared_locked(update_window::UpdateWindowState{}));
    global_toast::init_global();

    // Without a tray host nobody could reach the program; the settings window stands in. It
    // opens before the onboarding decision: an onboarding window comes in front of it.
    const bool tray_host = QSystemTrayIcon::isSystemTrayAvailable();
    if (!tray_host)
        main_window::open();

    const bool model_to_check = model_manager::has_model_to_check();
    if (!model_to_check)
        decide_without_model();

    auto tray = std::make_unique<tray::TrayIconController>();
    LOG.info("系统托盘图标已创建");
    if (!tray_host)
        LOG.warn("当前桌面没有系统托盘，托盘图标无法显示；已打开设置窗口");

    dock_icon::apply_policy(settings::load().appearance.hide_dock_icon.value_or(true));

    auto* loop = new MainLoop(std::move(hotkey_events), std::move(voice_bar_rx), std::move(tray),
                              MainLoopCallees::defaults(), &application);
    // The update check and the model's check and load would compete with the first paint for
    // the processor, and the main loop's first device scan opens the audio system: they start
    // once it is done. Hot keys pressed meanwhile wait in their queue.
    after_first_paint(application, window_shown_at_start(), [&application, model_to_check, loop] {
        system_audio::restore_output_left_muted();
        if (settings::load().updater.auto_check.value_or(true))
            updater::begin_check(false);
        if (model_to_check)
            check_installed_model(application);
        core::workers().start("dictionary-prepare", dictionary::prepare);
        loop->start();
    });
}

}  // namespace sonvik::app

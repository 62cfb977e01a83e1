#include "app/setup.h"

#include <QApplication>
#include <QPointer>
#include <QSystemTrayIcon>

#include "app/actions.h"
#include "app/after_first_paint.h"
#include "app/globals.h"
#include "app/main_loop.h"
#include "app/tray_actions.h"
#include "core/spawn.h"
#include "global_toast/global_toast.h"
#include "hotkey/global.h"
#include "hotkey/manager.h"
#include "latency/latency.h"
#include "logger.h"
#include "main_window/main_window.h"
#include "model_manager/model_manager.h"
#include "onboarding_window/onboarding_window.h"
#include "permissions/permissions.h"
#include "recorder/recorder.h"
#include "settings/settings.h"
#include "system_audio/system_audio.h"
#include "tray/tray.h"
#include "update_window/update_window.h"
#include "updater/updater.h"
#include "voice_bar_event/voice_bar_event.h"
#include "window/window.h"

namespace sonvik::app {

namespace {

const logger::Target LOG{"sonvik::app"};
constexpr int kWelcomeStep = 0;
constexpr int kSpeechModelStep = 3;

template <typename T>
std::shared_ptr<core::Locked<T>> shared_locked(T value) {
    return std::make_shared<core::Locked<T>>(std::move(value));
}

// What start-up does once the installed model is known: the backend, then the model and
// onboarding decision.
void continue_with_model(std::shared_ptr<asr::AsrBackend> backend) {
    if (!backend) LOG.warn("未发现可用 ASR 模型，将通过后端 catalog 下载默认模型");
    if (auto global = GlobalAsrBackend.get())
        global->with([&](std::shared_ptr<asr::AsrBackend>& current) {
            // A model the user activated meanwhile is newer than the one found at start.
            if (!current) current = std::move(backend);
        });
    main_window::notify_if_open();

    settings::AppSettings document = settings::load();
    StartupPlan plan = plan_model_and_onboarding(model_manager::active_model_dir().has_value(),
                                                 document.onboarded);
    if (plan.ensure_default_model) model_manager::ensure_default_model();
    if (plan.sync_catalog) model_manager::sync_catalog();
    if (plan.permission_probe)
        core::spawn_detached("permissions", permissions::request_permissions_on_startup);
    if (plan.onboarding_step) onboarding_window::open_with_initial_step(*plan.onboarding_step);
}

// With nothing installed there is nothing to wait for, and the decision is made before the
// tray as ever. Whether there is an installed model to check.
bool decide_now_without_model() {
    if (model_manager::has_model_to_check())
        return true;
    model_manager::init();
    continue_with_model(nullptr);
    return false;
}

// Checking the installed model hashes every file and loads it in a child process, and
// loading it spins the recogniser's thread pool: seconds with a real model. That runs on a
// worker, and the decision that depends on it comes back to the UI thread.
void check_installed_model(QApplication& application) {
    // The user may quit before the check is done: the answer then has nobody to go to.
    QPointer<QApplication> target(&application);
    core::spawn_detached("model-startup", [target] {
        model_manager::init();
        std::shared_ptr<asr::AsrBackend> backend = model_manager::load_active_backend();
        if (!target) return;
        QMetaObject::invokeMethod(
            target.data(),
            [backend = std::move(backend)]() mutable { continue_with_model(std::move(backend)); },
            Qt::QueuedConnection);
    });
}

// Whether start-up has put a window of its own on the screen.
bool window_shown_at_start() {
    if (main_window::is_open()) return true;
    auto onboarding = onboarding_window::GlobalOnboardingState.get();
    return onboarding && onboarding->with([](onboarding_window::OnboardingState& s) {
        return s.window && s.window->isVisible();
    });
}

}  // namespace

StartupPlan plan_model_and_onboarding(bool model_installed, bool onboarded) {
    StartupPlan plan;
    if (!model_installed) {
        plan.ensure_default_model = true;
        plan.onboarding_step = onboarded ? kSpeechModelStep : kWelcomeStep;
    } else {
        plan.sync_catalog = true;
        if (onboarded)
            plan.permission_probe = true;
        else
            plan.onboarding_step = kWelcomeStep;
    }
    return plan;
}

void start_up(QApplication& application, std::unique_ptr<hotkey::HotkeyManager> manager,
              core::Receiver<hotkey::HotkeyEvent> hotkey_events) {
    if (latency::marking())
        on_first_paint(application, [] { latency::mark("first window painted"); });
    load_theme();
    install_actions_and_menus(application);

    // App-wide globals, in this order.
    window::GlobalWindowState.set(shared_locked(window::WindowState{}));
    hotkey::GlobalHotkeyManager.set(shared_locked(std::move(manager)));
    GlobalRecorder.set(shared_locked(recorder::Recorder::create()));
    GlobalRecordingHotkeyState.set(shared_locked(std::optional<hotkey::HotkeyAction>()));
    GlobalAsrBackend.set(shared_locked(std::shared_ptr<asr::AsrBackend>()));
    auto [voice_bar_tx, voice_bar_rx] = core::channel<voice_bar_event::VoiceBarAction>();
    voice_bar_event::GlobalVoiceBarTx.set(
        std::make_shared<core::Sender<voice_bar_event::VoiceBarAction>>(std::move(voice_bar_tx)));
    main_window::init_global();
    onboarding_window::GlobalOnboardingState.set(shared_locked(onboarding_window::OnboardingState{}));
    update_window::GlobalUpdateWindowState.set(shared_locked(update_window::UpdateWindowState{}));
    global_toast::init_global();

    const bool model_to_check = decide_now_without_model();

    auto tray = std::make_unique<tray::TrayIconController>();
    LOG.info("系统托盘图标已创建");
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Without a tray host nobody could reach the program; the settings window stands in.
        LOG.warn("当前桌面没有系统托盘，托盘图标无法显示；已打开设置窗口");
        main_window::open();
    }

    apply_dock_icon_policy(settings::load().appearance.hide_dock_icon.value_or(true));

    auto* loop = new MainLoop(std::move(hotkey_events), std::move(voice_bar_rx), std::move(tray),
                              MainLoopCallees::defaults(), &application);
    // The update check and the model's check and load would compete with the first paint for
    // the processor, and the main loop's first device scan opens the audio system: they start
    // once it is done. Hot keys pressed meanwhile wait in their queue.
    after_first_paint(application, window_shown_at_start(), [&application, model_to_check, loop] {
        system_audio::restore_output_left_muted();
        if (settings::load().updater.auto_check.value_or(true)) updater::begin_check(false);
        if (model_to_check) check_installed_model(application);
        loop->start();
    });
}

}  // namespace sonvik::app

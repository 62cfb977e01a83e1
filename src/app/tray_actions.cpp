/*
 * Carries out tray menu choices by changing settings, opening windows or starting an update check,
 * and replaces the shared speech backend after a background load. Both device choices go through
 * select_input_device, which saves the choice before the tray menu and the main window are told of
 * it. The reload hands its work to model_loads() and swaps the loaded backend into
 * asr::GlobalAsrBackend before the windows are notified.
 */
#include "app/tray_actions.h"

#include <QCoreApplication>
#include <QPointer>

#include "app/app.h"
#include "app/model_startup.h"
#include "app/recogniser_renewal.h"
#include "asr/global.h"
#include "components/main_window/index.h"
#include "input_device_state/input_device_state.h"
#include "logger.h"
#include "main_window/main_window.h"
#include "model_manager/model_manager.h"
#include "onboarding_window/onboarding_window.h"
#include "settings/settings.h"
#include "update_window/update_window.h"
#include "updater/updater.h"

namespace sonvik::app {

namespace {

const logger::Target LOG{"sonvik::app"};
// The quotes keep a device that is called None apart from no device in the log.
std::string debug_form(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : "None";
}

void select_input_device(const std::optional<std::string>& requested,
                         tray::TrayIconController& tray) {
    std::optional<std::string> chosen =
        input_device_state::normalize_selected_input_device(requested);
    if (requested && !chosen)
        LOG.warn("托盘菜单: 所选输入设备当前不可用，回退到系统默认");
    LOG.info("托盘菜单: 切换输入设备 -> {}", debug_form(chosen));
    // The document is loaded anew and saved with one field changed, so the other settings keep
    // their stored values.
    settings::AppSettings document = settings::load();
    document.audio.input_device = chosen;
    // After a failed save the menu and the window are left alone, so they are not told of a choice
    // that was not stored.
    if (auto saved = settings::save(document); !saved) {
        LOG.error("托盘菜单: 保存输入设备配置失败: {}", saved.error());
        return;
    }
    tray.refresh_menu();
    main_window::notify_if_open();
}

}  // namespace

void handle_tray_action(const tray::TrayAction& action, tray::TrayIconController& tray) {
    using K = tray::TrayAction::Kind;
    switch (action.kind) {
        case K::TrayHovered: {
            auto now = core::system_clock().now();
            // Refresh attempts on hover are at least 800 ms apart: after one at 0 ms, a hover at
            // 500 ms does nothing and one at 800 ms passes. The time is set before the attempt, so
            // an attempt that refreshes nothing counts too.
            if (tray.menu_dirty && now - tray.last_device_check >= std::chrono::milliseconds(800)) {
                tray.last_device_check = now;
                if (tray.refresh_menu_if_dirty())
                    LOG.info("托盘 hover 时已预刷新最新输入设备列表");
            }
            break;
        }
        case K::OpenSettings:
            if (tray.refresh_menu_if_dirty())
                LOG.info("托盘菜单: 已同步最新输入设备列表");
            LOG.info("托盘菜单: 打开设置");
            main_window::open();
            break;
        case K::CheckForUpdates:
            LOG.info("托盘菜单: 打开更新窗口");
            update_window::open();
            updater::begin_check(true);
            update_window::notify_if_open();
            tray.refresh_menu();
            break;
        case K::Quit:
            LOG.info("托盘菜单: 退出应用");
            quit();
            break;
        case K::SelectSystemDefault:
            select_input_device(std::nullopt, tray);
            break;
        case K::SelectDevice:
            select_input_device(action.device, tray);
            break;
        case K::OpenInputDeviceSettings:
            tray.refresh_menu_if_dirty();
            LOG.info("托盘菜单: 打开输入设备设置");
            main_window::open();
            if (auto state = main_window::GlobalMainWindowState.get())
                if (auto* view = components::main_window::view_of(state->with(
                        [](main_window::MainWindowState& s) { return s.window.data(); })))
                    view->select_section(components::main_window::SettingsSection::InputDevice);
            break;
    }
}

void reload_asr_backend_from_model_manager() {
    // Loading a real model takes seconds: on the UI thread every window would freeze for them.
    QPointer<QCoreApplication> application(QCoreApplication::instance());
    model_loads().start({
        .check = {},
        .load = [] { return model_manager::load_active_backend(); },
        .settle =
            [application](std::shared_ptr<asr::AsrBackend> backend) {
                // A weak handle lets the renewal code watch the old backend without keeping its
                // model in memory.
                std::weak_ptr<asr::AsrBackend> previous;
                if (auto global = asr::GlobalAsrBackend.get())
                    global->with([&](std::shared_ptr<asr::AsrBackend>& current) {
                        previous = current;
                        // After the swap `backend` holds the old handle, so it is let go below,
                        // once with() has returned, and a model is not freed inside that call.
                        current.swap(backend);
                    });
                // The previous backend goes once its last dictation lets go of it.
                backend.reset();
                recogniser_renewal().backend_replaced(std::move(previous));
                // The queued call runs the notifications on the application object's thread,
                // whichever thread settles the load.
                if (application)
                    QMetaObject::invokeMethod(
                        application.data(),
                        [] {
                            main_window::notify_if_open();
                            onboarding_window::notify_if_open();
                        },
                        Qt::QueuedConnection);
            },
    });
}

}  // namespace sonvik::app

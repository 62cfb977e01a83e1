// Entry of the unit test executable: a Qt application (offscreen unless the test runs under
// a real X server) and, for every test, a fresh temporary HOME with its own XDG folders, so
// nothing a test does can reach the real home. The process-wide state a test may leave
// behind is put back to its start value as well, so the tests pass in one process, in any
// order, as they do one process each.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <QApplication>

#include "app/recording_control.h"
#include "asr/global.h"
#include "components/voice_bar/screen.h"
#include "global_toast/global_toast.h"
#include "hotkey/global.h"
#include "main_window/main_window.h"
#include "model_manager/model_manager.h"
#include "onboarding_window/onboarding_window.h"
#include "platform/desktop.h"
#include "recorder/global.h"
#include "support/test_home.h"
#include "tray/tray.h"
#include "update_window/update_window.h"
#include "updater/open_flag.h"
#include "updater/updater.h"
#include "voice_bar_event/voice_bar_event.h"
#include "window/window.h"

namespace {

void reset_process_state() {
    using namespace sonvik;
    updater::UPDATE_STATE.with([](updater::UpdateState& s) {
        s = updater::UpdateState{};
        s.feed_url = updater::UPDATE_FEED_URL;
    });
    updater::set_manager_factory({});
    model_manager::MODEL_STATE.with(
        [](model_manager::ModelManagerState& s) { s = model_manager::ModelManagerState{}; });

    platform::install_desktop(nullptr);
    window::close_voice_bar_window();
    window::GlobalWindowState.set(nullptr);
    recorder::GlobalRecorder.set(nullptr);
    app::GlobalRecordingHotkeyState.set(nullptr);
    asr::GlobalAsrBackend.set(nullptr);
    hotkey::GlobalHotkeyManager.set(nullptr);
    voice_bar_event::GlobalVoiceBarTx.set(nullptr);
    main_window::GlobalMainWindowState.set(nullptr);
    main_window::GlobalMainWindowNotificationState.set(nullptr);
    global_toast::GlobalToastWindowState.set(nullptr);
    onboarding_window::GlobalOnboardingState.set(nullptr);
    update_window::GlobalUpdateWindowState.set(nullptr);

    voice_bar_event::VOICE_BAR_MODE = 0;
    updater::UPDATE_WINDOW_OPEN = false;
    tray::MENU_REFRESH_REQUESTED = false;
    while (tray::poll_menu_event()) {
    }
    components::voice_bar::screen::reset_meter();
    components::voice_bar::screen::CALIBRATION_REMAINING = 0;
}

class FreshProcessListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        sonvik::test::reset_home();
        reset_process_state();
    }
};

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessListener);
    const int result = RUN_ALL_TESTS();
    // What the last test left in the globals goes while the application still stands, not
    // among the static objects destroyed after it.
    reset_process_state();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}

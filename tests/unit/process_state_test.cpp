// The reset between two tests, and the overrides a test holds for its own length.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QSize>

#include "components/onboarding/index.h"
#include "components/voice_bar/screen.h"
#include "core/global.h"
#include "core/locked.h"
#include "core/process_state.h"
#include "dock_icon/dock_icon.h"
#include "main_window/main_window.h"
#include "platform/desktop.h"
#include "support/fake_desktop.h"
#include "support/override.h"
#include "tray/tray.h"
#include "ui/theme.h"
#include "ui/tokens.h"
#include "update_window/update_window.h"
#include "updater/open_flag.h"
#include "voice_bar_event/voice_bar_event.h"
#include "window/window.h"

using namespace sonvik;
using namespace std::chrono_literals;

namespace {

// State of every layer that a test can leave changed; each is back at its start value after
// one reset, with nothing named here but the change.
TEST(ProcessState, OneResetPutsBackWhatTestsChangeInEveryLayer) {
    // The test keeps its own reference to the fake, so the object outlives the reset and the last
    // row's pointer comparison cannot meet a reused address.
    auto fake = std::make_shared<test::FakeDesktop>();
    // Change and check are separate functions because the check has to wait until after the reset.
    // A row's change must set something other than the start value, or the row passes without the
    // reset doing anything.
    const struct {
        const char* what;
        std::function<void()> change;
        std::function<bool()> at_start;
    } cases[] = {
        {"a window timing", [] { ui::TIMING.tooltip_rest = 1ms; },
         [] { return ui::TIMING.tooltip_rest == 500ms; }},
        {"the voice bar's mode", [] { voice_bar_event::VOICE_BAR_MODE = 2; },
         [] { return voice_bar_event::VOICE_BAR_MODE == 0; }},
        {"the update window's open flag", [] { updater::UPDATE_WINDOW_OPEN = true; },
         [] { return !updater::UPDATE_WINDOW_OPEN; }},
        {"a tray menu refresh", [] { tray::MENU_REFRESH_REQUESTED = true; },
         [] { return !tray::MENU_REFRESH_REQUESTED && !tray::poll_menu_event(); }},
        {"the bar's slide", [] { window::HAS_SCREEN_BELOW = true; },
         [] { return !window::HAS_SCREEN_BELOW; }},
        {"the meter's calibration",
         [] { components::voice_bar::screen::CALIBRATION_REMAINING = 7; },
         [] { return components::voice_bar::screen::CALIBRATION_REMAINING == 0; }},
        {"the onboarding's probes", [] { components::onboarding::permission_probes() = {}; },
         [] {
             const auto& probes = components::onboarding::permission_probes();
             return probes.microphone_usable && probes.accessibility_trusted &&
                    probes.request_microphone;
         }},
        {"a window's display size",
         [] { update_window::primary_display_size = [] { return std::optional<QSize>(); }; },
         [] { return !update_window::primary_display_size; }},
        {"a window's state", [] { main_window::init_global(); },
         [] { return !main_window::GlobalMainWindowState.get(); }},
        {"the task-bar choice", [] { dock_icon::apply_policy(false); },
         [] { return dock_icon::hidden(); }},
        {"the theme", [] { ui::GlobalTheme::global().apply(ui::base_dark()); },
         [] { return ui::GlobalTheme::global().mode() == ui::ThemeMode::Light; }},
        {"the installed desktop", [&] { platform::install_desktop(fake); },
         [&] { return platform::desktop() != fake; }},
    };
    // Every change is made before the one reset, which therefore has to undo them together.
    for (const auto& c : cases)
        c.change();
    core::reset_process_state();
    // EXPECT lets the loop go on after a failure, so one run names each piece of state that was
    // not put back.
    for (const auto& c : cases)
        EXPECT_TRUE(c.at_start()) << c.what;
}

// These sit outside the test because an override needs a variable that outlasts it. GLOBAL and
// HOOK start empty.
int PLAIN = 1;
std::atomic<int> ATOMIC{1};
core::Global<int> GLOBAL;
core::Locked<std::string> LOCKED{"before"};
std::function<void()> HOOK;

// Installed is given this setter instead of the variable itself, and the nullptr passed with it
// becomes an empty function here.
void set_hook(std::function<void()> hook) {
    HOOK = std::move(hook);
}

// Each kind of global gets its value back when the scope ends, also one left early as a
// failed ASSERT leaves it.
TEST(ProcessState, AnOverrideEndsWithItsScope) {
    // The pointer is kept for the comparison at the end: the same object has to come back, not
    // just another one holding 1.
    GLOBAL.set(std::make_shared<int>(1));
    const auto before = GLOBAL.get();
    // A failed ASSERT returns from the void function around it. The early return in this lambda,
    // called on the spot, leaves the overrides in the same way and still lets the test look at the
    // values afterwards.
    [] {
        test::Override plain(PLAIN, 2);
        test::Override atomic(ATOMIC, 2);
        test::Override global(GLOBAL, std::make_shared<int>(2));
        test::Override locked(LOCKED, std::string("during"));
        test::Installed hook(
            set_hook, [] {}, nullptr);
        EXPECT_EQ(PLAIN, 2);
        EXPECT_EQ(ATOMIC, 2);
        EXPECT_EQ(*GLOBAL.get(), 2);
        // What lock() returns is a temporary that ends with this statement, before the override is
        // destroyed.
        EXPECT_EQ(*LOCKED.lock(), "during");
        EXPECT_TRUE(HOOK);
        return;
    }();
    EXPECT_EQ(PLAIN, 1);
    EXPECT_EQ(ATOMIC, 1);
    EXPECT_EQ(GLOBAL.get(), before);
    EXPECT_EQ(*LOCKED.lock(), "before");
    EXPECT_FALSE(HOOK);
}

}  // namespace

// The hotkey manager's side of side buttons (listener start, grabs, capture) and the main
// loop's step that saves and registers a captured button.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/recording_control.h"
#include "hotkey/global.h"
#include "hotkey/manager.h"
#include "settings/settings.h"
#include "support/fake_hotkey_service.h"
#include "support/log_capture.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using hotkey::HotkeyAction;
using settings::MouseClickMode;

namespace {

// Stands in for the window system's listener: keeps the hooks, answers what it is asked.
struct FakeListener final : platform::MouseButtonListener {
    // Kept public so that a test can call them as the window system would: handle for a button
    // event, ended when the connection is lost.
    platform::MouseButtonListenerHooks hooks;
    // Counts how often the manager asks for the grabs to be read again; the fake itself does
    // nothing with the request.
    int refreshes = 0;
    bool shut_down = false;
    void refresh_grabs() override { ++refreshes; }
    void replay(uint8_t, std::vector<platform::MouseButtonReplay>) override {}
    void shutdown() override { shut_down = true; }
};

class MouseManagerTest : public testing::Test {
protected:
    void SetUp() override { make_manager(); }

    // May be called again within a test. The factory reads listener_fails at each call, so
    // changing the flag also affects later attempts by a manager that already exists. It holds a
    // pointer to the fixture, so the manager must not outlive the fixture.
    void make_manager() {
        auto created = hotkey::HotkeyManager::create(
            std::shared_ptr<platform::HotkeyService>(std::make_shared<test::FakeHotkeyService>()),
            [this](platform::MouseButtonListenerHooks hooks)
                -> core::Result<std::shared_ptr<platform::MouseButtonListener>> {
                ++factory_calls;
                if (listener_fails)
                    return core::fail("无法连接 X 显示服务器 (DISPLAY 未设置)");
                // Points the fixture at the newest listener. A test that needs the earlier one
                // must keep its own pointer first.
                listener = std::make_shared<FakeListener>();
                listener->hooks = std::move(hooks);
                return listener;
            });
        ASSERT_TRUE(created);
        manager = std::move(created->first);
    }

    // Asks the hook afresh, so the answer reflects the bindings at this moment. A listener must
    // have been started before this is called.
    platform::MouseButtonGrabs grabs() { return listener->hooks.wanted_grabs(); }

    // The keyboard half is switched off, so registering the binding concerns the mouse button
    // alone.
    static settings::HotkeySettings side_button(uint8_t code, MouseClickMode mode) {
        settings::HotkeySettings binding;
        binding.keyboard_enabled = false;
        binding.mouse_enabled = true;
        binding.mouse_button = code;
        binding.mouse_click_mode = mode;
        return binding;
    }

    int factory_calls = 0;
    bool listener_fails = false;
    std::shared_ptr<FakeListener> listener;
    // Declared last and so destroyed first, while the fields its listener factory uses are still
    // alive.
    std::unique_ptr<hotkey::HotkeyManager> manager;
};

}  // namespace

TEST_F(MouseManagerTest, TheListenerGrabsBoundButtonsOnlyAndEveryButtonWhileCapturing) {
    EXPECT_EQ(factory_calls, 1);  // started with the manager
    EXPECT_EQ(grabs(), platform::MouseButtonGrabs{});

    ASSERT_TRUE(manager->register_binding(HotkeyAction::Toggle, side_button(3, MouseClickMode::Single)));
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Hold, side_button(3, MouseClickMode::Double)));
    // Binding Hold again replaces its earlier use of button 3. Button 3 stays among the grabs
    // because Toggle still has it, which gives {3, 5}.
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Hold, side_button(5, MouseClickMode::Single)));
    EXPECT_EQ(grabs(), (platform::MouseButtonGrabs{{3, 5}, false}));
    int refreshes = listener->refreshes;

    manager->begin_mouse_button_capture(HotkeyAction::Hold);
    EXPECT_EQ(grabs(), (platform::MouseButtonGrabs{{3, 5}, true}));
    manager->unregister_all();
    EXPECT_EQ(grabs(), (platform::MouseButtonGrabs{{}, true}));  // the capture goes on
    manager->cancel_mouse_button_capture();
    EXPECT_EQ(grabs(), platform::MouseButtonGrabs{});
    // One refresh each for beginning the capture, unregistering and cancelling. A change that did
    // not ask for a refresh would leave the listener with its old grabs.
    EXPECT_EQ(listener->refreshes, refreshes + 3);
    EXPECT_EQ(factory_calls, 1);
}

TEST_F(MouseManagerTest, CaptureCanBeRetargetedCancelledAndItsResultIsTakenOnce) {
    manager->begin_mouse_button_capture(HotkeyAction::Toggle);
    // A second begin moves the running capture to Hold, so the press below is credited to Hold and
    // not to Toggle.
    manager->begin_mouse_button_capture(HotkeyAction::Hold);
    EXPECT_EQ(manager->current_mouse_button_capture(), HotkeyAction::Hold);

    platform::MouseButtonEvent press{4, false, 1, 1};
    EXPECT_TRUE(listener->hooks.handle(press));
    EXPECT_FALSE(manager->current_mouse_button_capture());
    EXPECT_EQ(manager->take_mouse_button_capture_result(), (std::pair{HotkeyAction::Hold, uint8_t{4}}));
    // Taking the result empties it, so the main loop cannot apply the same capture twice.
    EXPECT_FALSE(manager->take_mouse_button_capture_result());

    manager->begin_mouse_button_capture(HotkeyAction::Toggle);
    EXPECT_TRUE(listener->hooks.handle(press));
    // Cancelling drops a finished result as well as a running capture.
    manager->cancel_mouse_button_capture();  // after the press, before the main loop took it
    EXPECT_FALSE(manager->take_mouse_button_capture_result());
}

TEST_F(MouseManagerTest, AListenerThatCannotStartIsTriedAgainAndOneThatEndedIsReplaced) {
    test::LogLines log("sonvik::hotkey");
    // Set before the new manager is made, because creating a manager calls the factory at once.
    // make_manager() still expects success: a listener that cannot start is logged and does not
    // stop the manager from being created.
    listener_fails = true;
    manager.reset();
    factory_calls = 0;
    make_manager();
    EXPECT_FALSE(manager->mouse_listener_running());
    EXPECT_TRUE(log.contains("ERROR 全局鼠标监听启动失败: 无法连接 X 显示服务器 (DISPLAY 未设置)"));

    listener_fails = false;
    // Registering a mouse binding finds no running listener and tries again, which takes the
    // factory count from 1 to 2.
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Toggle, side_button(3, MouseClickMode::Single)));
    EXPECT_EQ(factory_calls, 2);
    ASSERT_TRUE(manager->mouse_listener_running());
    ASSERT_TRUE(listener);

    // The display went away under the listener: the next capture starts a new one.
    auto ended = listener;
    ended->hooks.ended();
    EXPECT_FALSE(manager->mouse_listener_running());
    manager->begin_mouse_button_capture(HotkeyAction::Toggle);
    EXPECT_EQ(factory_calls, 3);
    // The manager shuts the ended listener down when it replaces it, rather than just dropping it.
    EXPECT_TRUE(ended->shut_down);
    EXPECT_NE(listener, ended);
    // Button 3 is wanted by the new listener without being registered again, since the bindings
    // are kept by the manager and not by the listener.
    EXPECT_EQ(grabs(), (platform::MouseButtonGrabs{{3}, true}));
}

// The main-loop step, with the settings file in the test's home.
class CapturedButtonTest : public MouseManagerTest {
protected:
    // The base set-up comes first because it makes the manager that is moved into the global here.
    // From then on the fixture's own manager pointer is empty, and tests reach the manager through
    // the global.
    void SetUp() override {
        MouseManagerTest::SetUp();
        test::install_memory_key_store();
        settings::ensure_config_exists();
        hotkey::GlobalHotkeyManager.set(
            std::make_shared<core::Locked<std::unique_ptr<hotkey::HotkeyManager>>>(
                std::move(manager)));
    }
    // The global manager's factory points into this fixture, so the global must let go of it
    // before the fixture is destroyed.
    void TearDown() override { hotkey::GlobalHotkeyManager.set(nullptr); }

    // Plays a whole capture: begin and press inside with(), then the main loop's step once with()
    // has returned, since that step works on the same global manager.
    void capture(HotkeyAction action, uint8_t code) {
        hotkey::GlobalHotkeyManager.get()->with([&](auto& m) {
            m->begin_mouse_button_capture(action);
            listener->hooks.handle(platform::MouseButtonEvent{code, false, 0, 0});
        });
        app::handle_captured_mouse_button();
    }
    // Returns a copy of the table, so it can be compared after both with() calls have ended.
    std::map<uint8_t, hotkey::MouseButtonBinding> bound() {
        return hotkey::GlobalHotkeyManager.get()->with([](auto& m) {
            return m->mouse_state()->with([](auto& s) { return s.bindings; });
        });
    }
};

TEST_F(CapturedButtonTest, ACaptureForHoldWithoutAHoldBindingMakesAMouseOnlyOne) {
    test::LogLines log("sonvik::app");
    capture(HotkeyAction::Hold, 4);

    settings::AppSettings saved = settings::load();
    ASSERT_TRUE(saved.hold_hotkey);
    // The click mode is left at its default, and the table below shows Hold in the first slot, the
    // one for single clicks.
    settings::HotkeySettings expected;
    expected.keyboard_enabled = false;
    expected.mouse_enabled = true;
    expected.mouse_button = 4;
    EXPECT_EQ(*saved.hold_hotkey, expected);
    EXPECT_EQ(saved.hotkey, settings::HotkeySettings::default_binding());
    EXPECT_EQ(bound(), (std::map<uint8_t, hotkey::MouseButtonBinding>{{4, {HotkeyAction::Hold, {}}}}));
    EXPECT_TRUE(log.contains("INFO 鼠标侧键已更新为按钮编码 4 (Hold)"));
}

TEST_F(CapturedButtonTest, ConflictsChangeNothingTheOtherClickModeAndDisabledBindingsAreFine) {
    settings::AppSettings start = settings::load();
    // Both bindings start disabled, so the two captures below also show that a capture enables its
    // own binding and leaves the other one off.
    start.hotkey.enabled = false;  // a capture enables the binding it is for
    start.hold_hotkey = side_button(3, MouseClickMode::Double);
    start.hold_hotkey->enabled = false;
    ASSERT_TRUE(settings::save(start));

    // The hold binding is off, so its button does not count against the toggle binding.
    capture(HotkeyAction::Toggle, 3);
    settings::AppSettings after = settings::load();
    EXPECT_TRUE(after.hotkey.enabled);
    EXPECT_EQ(after.hotkey.mouse_button, 3);

    // Capturing for Hold enables it before the check: same button, single mode = conflict.
    after.hold_hotkey->mouse_click_mode = MouseClickMode::Single;
    ASSERT_TRUE(settings::save(after));
    test::LogLines log("sonvik::app");
    capture(HotkeyAction::Hold, 3);
    // The saved settings are unchanged as a whole: not only the button but also the enabling of
    // Hold was dropped when the check failed.
    EXPECT_EQ(settings::load(), after);
    EXPECT_TRUE(log.contains(
        "WARN 忽略无效鼠标侧键配置: 按一下开始/结束 和 按住录音 不能使用同一个鼠标侧键"));

    // The same button in the other click mode is accepted.
    after.hold_hotkey->mouse_click_mode = MouseClickMode::Double;
    ASSERT_TRUE(settings::save(after));
    capture(HotkeyAction::Hold, 3);
    EXPECT_TRUE(settings::load().hold_hotkey->enabled);
    // One button now carries both actions, Toggle in the single-click slot and Hold in the
    // double-click slot.
    EXPECT_EQ(bound(), (std::map<uint8_t, hotkey::MouseButtonBinding>{
                           {3, {HotkeyAction::Toggle, HotkeyAction::Hold}}}));
}

// The Hotkeys page: what the cards show, recording a key combination while our own grabs are
// released, side-button capture, and the conflict rules.
#include <fstream>

#include <QKeyEvent>
#include <QTest>

#include "components/main_window/hotkey_page.h"
#include "hotkey/bindings.h"
#include "hotkey/global.h"
#include "hotkey/manager.h"
#include "hotkey/startup.h"
#include "support/fake_hotkey_service.h"
#include "support/log_capture.h"
#include "ui/button.h"
#include "ui/switch.h"
#include "unit/main_window_test_util.h"

using namespace sonvik;
using namespace sonvik::test;
using components::main_window::HotkeyPage;
using hotkey::HotkeyAction;
using settings::MouseClickMode;

namespace {

// X keycodes of the keys the tests press (Linux input code + 8).
constexpr quint32 X_R = 27, X_T = 28, X_SHIFT_L = 50;

class HotkeyPageTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        ASSERT_TRUE(install_global_hotkey_manager(service));
        open();
        go_to(Section::Hotkey);
        // What start-up would have registered.
        hotkey::GlobalHotkeyManager.get()->with(
            [](auto& m) { return hotkey::register_all_from_settings(*m, settings::load()); });
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        hotkey::GlobalHotkeyManager.set(nullptr);
    }

    static HotkeyPage* page() { return static_cast<HotkeyPage*>(view()->page(Section::Hotkey)); }
    static QString text(const char* id) {
        auto* label = find<QLabel>(id);
        return label ? label->text() : QString("<missing %1>").arg(id);
    }
    static bool shown(const char* id) {
        auto* w = find<QWidget>(id);
        return w && w->isVisibleTo(window());
    }
    // The page reads the settings at every render.
    static void rerender() {
        view()->notify();
        render();
    }
    static void click(const char* id) {
        auto* w = find<QWidget>(id);
        ASSERT_NE(w, nullptr) << id;
        QTest::mouseClick(w, Qt::LeftButton);
        render();
    }
    // A key press as X delivers it: the key's place in nativeScanCode.
    static void press(quint32 x_keycode, Qt::KeyboardModifiers mods, Qt::Key key = Qt::Key_R) {
        QKeyEvent e(QEvent::KeyPress, key, mods, x_keycode, 0, 0);
        QCoreApplication::sendEvent(find<QWidget>("edit-keyboard-hotkey-0")->window(), &e);
        render();
    }
    std::optional<HotkeyAction> capture() const {
        return hotkey::GlobalHotkeyManager.get()->with(
            [](auto& m) { return m->current_mouse_button_capture(); });
    }

    std::shared_ptr<FakeHotkeyService> service = std::make_shared<FakeHotkeyService>();
};

settings::HotkeySettings binding(std::vector<std::string> mods, std::string key) {
    settings::HotkeySettings b;
    b.modifiers = std::move(mods);
    b.key = std::move(key);
    return b;
}

}  // namespace

TEST(HotkeyDisplay, KeyboardMouseAndSummaryTexts) {
    using components::main_window::hotkey_summary;
    using components::main_window::keyboard_hotkey_display;
    using components::main_window::mouse_hotkey_display;
    const struct {
        std::vector<std::string> mods;
        std::string key;
        std::string shown;
    } keyboard[] = {
        {{"shift", "alt"}, "r", "Shift+Alt+R"},
        {{"Option", "COMMAND", "meta", "super", "control", "ctrl"},
         "f5",
         "Alt+Super+Super+Super+Ctrl+Ctrl+F5"},
        {{"Fn"}, "space", "fn+SPACE"},
        {{"shift"}, " ", "键盘快捷键(未设置)"},
        {{}, "r", "键盘快捷键(未设置)"},
    };
    for (const auto& c : keyboard)
        EXPECT_EQ(keyboard_hotkey_display(binding(c.mods, c.key)), c.shown) << c.key;

    settings::HotkeySettings b = binding({"shift", "alt"}, "r");
    EXPECT_EQ(mouse_hotkey_display(b), "鼠标侧键(未设置)");
    b.mouse_button = 8;
    b.mouse_click_mode = MouseClickMode::Double;
    EXPECT_EQ(mouse_hotkey_display(b), "鼠标侧键(8，双击)");
    EXPECT_EQ(hotkey_summary(b), "Shift+Alt+R");
    b.mouse_enabled = true;
    EXPECT_EQ(hotkey_summary(b), "Shift+Alt+R / 鼠标侧键(8，双击)");
    b.keyboard_enabled = b.mouse_enabled = false;
    EXPECT_EQ(hotkey_summary(b), "未设置");
    b.enabled = false;
    b.keyboard_enabled = true;
    EXPECT_EQ(hotkey_summary(b), "未启用");
}

TEST_F(HotkeyPageTest, WithoutAHoldBindingTheHoldCardIsEmptyAndItsMouseSwitchMakesOne) {
    EXPECT_EQ(text("hotkey-summary-0"), "当前：Shift+Alt+R");
    EXPECT_EQ(find<ui::Button>("edit-keyboard-hotkey-0")->text(), "修改快捷键");
    EXPECT_EQ(text("hotkey-summary-1"), "当前：未启用");
    EXPECT_EQ(text("keyboard-hotkey-display-1"), "当前：键盘快捷键(未设置)");
    EXPECT_EQ(text("mouse-hotkey-display-1"), "当前：鼠标侧键(未设置)");
    EXPECT_EQ(find<ui::Button>("edit-keyboard-hotkey-1")->text(), "设置快捷键");
    EXPECT_FALSE(find<ui::Switch>("toggle-enable-hotkey-1")->isOn());
    EXPECT_TRUE(find<ui::Button>("mouse-click-single-1")->isSelected());

    click("toggle-mouse-hotkey-1");
    const auto hold = settings::load().hold_hotkey;
    ASSERT_TRUE(hold);
    settings::HotkeySettings expected = components::main_window::empty_binding();
    expected.enabled = expected.mouse_enabled = true;
    EXPECT_EQ(*hold, expected);
    EXPECT_EQ(text("hotkey-summary-1"), "当前：鼠标侧键(未设置)");
}

TEST_F(HotkeyPageTest, RecordingReleasesTheGrabsKeepsCtrlWAndStoresTheKeyPlace) {
    ASSERT_FALSE(service->active().empty());
    click("edit-keyboard-hotkey-0");
    EXPECT_TRUE(service->active().empty()) << "the combination must reach the window";
    EXPECT_TRUE(shown("keyboard-capture-prompt-0"));
    EXPECT_FALSE(shown("edit-keyboard-hotkey-0"));

    // Ctrl+W is a key like any other while recording: the window stays.
    QTest::keyClick(window(), Qt::Key_W, Qt::ControlModifier);
    render();
    ASSERT_NE(window(), nullptr);
    EXPECT_TRUE(window()->isVisible());

    LogLines log("sonvik::components::main_window::hotkey");
    const std::string before = read_file(config_file());
    press(X_SHIFT_L, Qt::ShiftModifier, Qt::Key_Shift);  // a bare modifier
    press(X_R, Qt::NoModifier);                          // a key without modifier
    EXPECT_EQ(read_file(config_file()), before);
    EXPECT_TRUE(log.contains("WARN 快捷键必须包含至少一个修饰键"));
    EXPECT_TRUE(shown("keyboard-capture-prompt-0"));

    // Shift+T: the key's place is stored, whatever character the layout gives it.
    press(X_T, Qt::ShiftModifier | Qt::ControlModifier, Qt::Key_Z);
    EXPECT_EQ(settings::load().hotkey.modifiers, (std::vector<std::string>{"shift", "ctrl"}));
    EXPECT_EQ(settings::load().hotkey.key, "t");
    EXPECT_FALSE(shown("keyboard-capture-prompt-0"));
    EXPECT_EQ(text("keyboard-hotkey-display-0"), "当前：Shift+Ctrl+T");
    EXPECT_TRUE(log.contains("INFO 快捷键已更新 (Toggle): [\"shift\", \"ctrl\"] + t"));
    EXPECT_EQ(service->active().size(), 1u) << "registered again";
    EXPECT_FALSE(page()->capturing_keys());

    // A key press after the recording ended changes nothing.
    press(X_R, Qt::AltModifier);
    EXPECT_EQ(settings::load().hotkey.key, "t");
}

// Recording a combination must not turn dictation off in the other programs: the grabs are
// let go only while the settings window has the keyboard focus.
TEST_F(HotkeyPageTest, WhileRecordingTheBindingsStillWorkInEveryOtherWindow) {
    ASSERT_TRUE(wait_until([] { return window()->isActiveWindow(); }));
    const auto registered = service->active();
    ASSERT_EQ(registered.size(), 1u);
    click("edit-keyboard-hotkey-0");
    EXPECT_TRUE(service->active().empty());

    // The user goes to another program, which holds the keyboard focus now.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(wait_until([&] { return other.isActiveWindow(); }));
    EXPECT_EQ(service->active(), registered) << "dictation works in the other window";
    EXPECT_TRUE(page()->capturing_keys()) << "the recording waits for the user's return";

    // Back in the settings window, the combination reaches it again and is recorded.
    window()->activateWindow();
    ASSERT_TRUE(wait_until([] { return window()->isActiveWindow(); }));
    EXPECT_TRUE(service->active().empty());
    press(X_T, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(settings::load().hotkey.key, "t");
    ASSERT_EQ(service->active().size(), 1u);
    EXPECT_NE(service->active(), registered);

    // Leaving the window without a recording changes nothing.
    other.activateWindow();
    ASSERT_TRUE(wait_until([&] { return other.isActiveWindow(); }));
    EXPECT_EQ(service->active().size(), 1u);
}

// A key outside the bindable set is not stored, but the user learns why nothing happened.
TEST_F(HotkeyPageTest, AKeyThatCannotBeBoundIsRefusedWithItsNameAndRecordingGoesOn) {
    click("edit-keyboard-hotkey-0");
    LogLines log("sonvik::components::main_window::hotkey");
    const std::string before = read_file(config_file());
    struct Case {
        quint32 x_keycode;
        Qt::Key key;
        const char* name;
    } cases[] = {{113, Qt::Key_Left, "Left"},
                 {22, Qt::Key_Backspace, "Backspace"},
                 {20, Qt::Key_Minus, "-"},
                 {191, Qt::Key_F13, "F13"}};
    for (const Case& c : cases) {
        press(c.x_keycode, Qt::ControlModifier | Qt::ShiftModifier, c.key);
        const std::string message = std::string("注册新快捷键失败: 无法识别的按键: ") + c.name;
        EXPECT_TRUE(log.contains("ERROR " + message)) << c.name;
        EXPECT_EQ(notifications(), std::vector<std::string>{message}) << c.name;
    }
    EXPECT_EQ(read_file(config_file()), before);
    EXPECT_TRUE(shown("keyboard-capture-prompt-0"));
    // A bare modifier says nothing.
    const size_t lines = log.lines().size();
    press(X_SHIFT_L, Qt::ShiftModifier, Qt::Key_Shift);
    EXPECT_EQ(log.lines().size(), lines);
    press(X_R, Qt::ControlModifier);
    EXPECT_EQ(settings::load().hotkey.key, "r");
}

TEST_F(HotkeyPageTest, ACombinationTheOtherBindingUsesIsRefusedAndRecordingGoesOn) {
    save([](settings::AppSettings& s) { s.hold_hotkey = binding({"ctrl"}, "r"); });
    rerender();
    click("edit-keyboard-hotkey-0");
    const std::string before = read_file(config_file());
    press(X_R, Qt::ControlModifier);
    EXPECT_EQ(read_file(config_file()), before);
    EXPECT_EQ(notifications(), (std::vector<std::string>{"快捷键冲突，请更换按键"}));
    EXPECT_TRUE(shown("keyboard-capture-prompt-0"));
    EXPECT_TRUE(service->active().empty()) << "still recording: no grabs";

    // Cancel gives the grabs back; so does leaving the page mid-recording.
    click("cancel-keyboard-capture-0");
    EXPECT_EQ(service->active().size(), 2u);
    click("edit-keyboard-hotkey-1");
    go_to(Section::General);
    EXPECT_FALSE(page()->capturing_keys());
    EXPECT_EQ(service->active().size(), 2u);
}

TEST_F(HotkeyPageTest, SideButtonsClickModesAndCapture) {
    save([](settings::AppSettings& s) {
        s.hotkey.mouse_enabled = true;
        s.hotkey.mouse_button = 8;
        s.hold_hotkey = components::main_window::empty_binding();
        s.hold_hotkey->enabled = s.hold_hotkey->mouse_enabled = true;
        s.hold_hotkey->mouse_button = 8;
        s.hold_hotkey->mouse_click_mode = MouseClickMode::Double;
    });
    rerender();
    EXPECT_EQ(text("hotkey-summary-0"), "当前：Shift+Alt+R / 鼠标侧键(8，单击)");

    // The clicked mode is the selected one: nothing is written or logged.
    LogLines log("sonvik::components::main_window::hotkey");
    const std::string before = read_file(config_file());
    click("mouse-click-double-1");
    EXPECT_EQ(read_file(config_file()), before);
    EXPECT_TRUE(log.lines().empty());

    // The same button with the same mode on both bindings is a conflict.
    click("mouse-click-single-1");
    EXPECT_EQ(settings::load().hold_hotkey->mouse_click_mode, MouseClickMode::Double);
    EXPECT_EQ(notifications(), (std::vector<std::string>{"快捷键冲突，请更换按键"}));

    // Capture for the hold card; switching the toggle card's side button off cancels it.
    click("capture-mouse-hotkey-1");
    EXPECT_EQ(capture(), HotkeyAction::Hold);
    EXPECT_TRUE(shown("mouse-capture-prompt-1"));
    click("toggle-mouse-hotkey-0");
    EXPECT_EQ(capture(), std::nullopt);
    EXPECT_FALSE(shown("mouse-capture-prompt-1"));
    EXPECT_FALSE(settings::load().hotkey.mouse_enabled);

    // Starting a keyboard recording ends a capture, and a capture ends a recording.
    click("capture-mouse-hotkey-0");
    click("edit-keyboard-hotkey-0");
    EXPECT_EQ(capture(), std::nullopt);
    click("capture-mouse-hotkey-0");
    EXPECT_FALSE(page()->capturing_keys());
    EXPECT_EQ(capture(), HotkeyAction::Toggle);
    click("cancel-mouse-capture-0");
    EXPECT_EQ(capture(), std::nullopt);
}

TEST_F(HotkeyPageTest, ASwitchedOffBindingKeepsItsControlsAndPartsSwitchItOnAgain) {
    click("toggle-enable-hotkey-0");
    EXPECT_FALSE(settings::load().hotkey.enabled);
    EXPECT_EQ(text("hotkey-summary-0"), "当前：未启用");
    EXPECT_TRUE(find<QWidget>("edit-keyboard-hotkey-0")->isEnabled());
    click("toggle-keyboard-hotkey-0");  // off: the binding stays off
    EXPECT_FALSE(settings::load().hotkey.enabled);
    click("toggle-keyboard-hotkey-0");  // on again: so is the binding
    EXPECT_TRUE(settings::load().hotkey.enabled);
    EXPECT_TRUE(settings::load().hotkey.keyboard_enabled);
}

TEST_F(HotkeyPageTest, AFailedSaveIsLoggedAndNothingIsRegisteredAnew) {
    LogLines log("sonvik::components::main_window::hotkey");
    // The data folder's place taken by a file: nothing can be saved into it.
    const auto dir = config_file().parent_path();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir.parent_path());
    std::ofstream(dir) << "x";
    ASSERT_TRUE(std::filesystem::is_regular_file(dir));
    const auto calls = service->calls().size();
    click("toggle-enable-hotkey-0");
    EXPECT_EQ(service->calls().size(), calls);
    EXPECT_TRUE(notifications().empty());
    bool logged = false;
    for (const auto& line : log.lines())
        logged |= line.starts_with("ERROR 保存快捷键配置失败: ");
    EXPECT_TRUE(logged);
}

// A combination another program holds does nothing: the card names it and says why, the way a
// key that cannot be bound is named, until it is registered.
TEST_F(HotkeyPageTest, ACombinationAnotherProgramHoldsIsShownAsNotWorking) {
    rerender();  // since the start-up registration
    EXPECT_FALSE(shown("keyboard-hotkey-inactive-0"));
    const uint32_t default_id =
        hotkey::hotkey_id(platform::hotkey_modifier::Shift | platform::hotkey_modifier::Alt,
                          *hotkey::parse_key_code("r"));
    service->refuse_as_taken(default_id);
    hotkey::GlobalHotkeyManager.get()->with(
        [](auto& m) { return hotkey::register_all_from_settings(*m, settings::load()); });
    rerender();
    ASSERT_TRUE(shown("keyboard-hotkey-inactive-0"));
    EXPECT_EQ(text("keyboard-hotkey-inactive-0"),
              "Shift+Alt+R 未生效：该快捷键已被其他程序占用。请换一个组合。");
    EXPECT_FALSE(shown("keyboard-hotkey-inactive-1")) << "the hold binding is off";

    // Recording lets the grabs go on purpose: nothing is said meanwhile.
    click("edit-keyboard-hotkey-0");
    EXPECT_FALSE(shown("keyboard-hotkey-inactive-0"));
    click("cancel-keyboard-capture-0");
    EXPECT_TRUE(shown("keyboard-hotkey-inactive-0"));

    // The other program let go: the next registration takes it, and the note goes.
    service->allow(default_id);
    click("toggle-enable-hotkey-0");
    click("toggle-enable-hotkey-0");
    EXPECT_EQ(service->active().size(), 1u);
    EXPECT_FALSE(shown("keyboard-hotkey-inactive-0"));
}

// The start-up fallback registers the default binding in place of the user's: the user's own
// combination, which the card shows, is named as not working.
TEST_F(HotkeyPageTest, TheStartUpFallbackShowsTheUsersCombinationAsNotWorking) {
    save([](settings::AppSettings& s) {
        s.hotkey.modifiers = {"ctrl", "alt"};
        s.hotkey.key = "d";
    });
    const uint32_t users =
        hotkey::hotkey_id(platform::hotkey_modifier::Control | platform::hotkey_modifier::Alt,
                          *hotkey::parse_key_code("d"));
    service->refuse_as_taken(users);
    hotkey::GlobalHotkeyManager.get()->with([](auto& m) {
        hotkey::register_at_startup(*m, {.tries = 0});
        return 0;
    });
    rerender();
    EXPECT_EQ(text("keyboard-hotkey-display-0"), "当前：Ctrl+Alt+D");
    EXPECT_EQ(text("keyboard-hotkey-inactive-0"),
              "Ctrl+Alt+D 未生效：该快捷键已被其他程序占用。请换一个组合。");
}

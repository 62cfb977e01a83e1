// The General, Input device, LLM polishing and About pages: what each control writes, and
// what the user is told when writing fails.
#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QWheelEvent>

#include "build_config.h"
#include "components/main_window/about_page.h"
#include "components/main_window/input_device_page.h"
#include "components/main_window/page_boxes.h"
#include "components/main_window/polish_page.h"
#include "dock_icon/dock_icon.h"
#include "platform/linux/pulse_audio_host.h"
#include "settings/keychain.h"
#include "support/log_capture.h"
#include "support/private_pulse.h"
#include "tray/tray.h"
#include "ui/button.h"
#include "ui/input.h"
#include "ui/select.h"
#include "ui/switch.h"
#include "unit/main_window_test_util.h"
#include "update_window/update_window.h"
#include "updater/updater.h"

using namespace sonvik;
using namespace sonvik::test;
using components::main_window::SettingsSection;
namespace fs = std::filesystem;

namespace {

// Drives the settings window as a user would and then checks every place a change should land: the
// control itself, the stored settings, the autostart entry, the tray, the keychain, the log and
// the notifications. Most tests prepare the stored state, open the window, go to a section and
// operate a control found by its id. The preparation has to come before open() where the first
// render is what reads it.
class SectionsTest : public MainWindowTest {
protected:
    static ui::Switch* sw(const char* id) { return find<ui::Switch>(id); }
    // A click on a switch, then the render it asks for.
    static void click(QWidget* w) {
        // A failed ASSERT returns from this helper only; the test that called it goes on with its
        // next line.
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton);
        render();
    }
    // Whether this entry exists is how the tests tell if launch at login is really registered,
    // apart from what the settings say.
    static fs::path autostart_entry() { return home() / ".config/autostart/Sonvik.desktop"; }
};

// One string fills both fields, so the label shown in a select and the value written to the
// settings can be compared with the same text.
platform::AudioInputDevice device(const std::string& name) {
    return {name, name};
}

// Labels keep the order of the select's items, so comparing the result checks the order of the
// list as well as its contents.
std::vector<std::string> item_labels(ui::Select* select) {
    std::vector<std::string> labels;
    for (const auto& item : select->items())
        labels.push_back(item.label.toStdString());
    return labels;
}

}  // namespace

// --- General ---

TEST_F(SectionsTest, GeneralDefaultsWhenTheSettingsSayNothing) {
    open();
    EXPECT_TRUE(sw("toggle-launch-at-login")->isOn());
    EXPECT_TRUE(sw("toggle-dock-icon")->isOn());
    EXPECT_FALSE(sw("toggle-auto-mute-output")->isOn());
    auto* info = find<ui::Button>("auto-mute-output-info");
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->toolTip().startsWith("开始录音时会暂时静音系统扬声器"));
    // The text of the settings file is compared before and after, which would reveal a change to
    // any key, not just the ones this page knows.
    const std::string before = read_file(config_file());
    click(info);  // no action behind it
    EXPECT_EQ(read_file(config_file()), before);
}

// With nothing stored the login switch starts on, so the first click turns it off and the second
// one has to create the entry.
TEST_F(SectionsTest, GeneralSwitchesWriteTheirKeyAndTheSystem) {
    open();
    click(sw("toggle-launch-at-login"));
    EXPECT_FALSE(sw("toggle-launch-at-login")->isOn());
    EXPECT_EQ(settings::load().autostart.enabled, false);
    EXPECT_FALSE(fs::exists(autostart_entry()));
    click(sw("toggle-launch-at-login"));
    EXPECT_EQ(settings::load().autostart.enabled, true);
    EXPECT_TRUE(fs::exists(autostart_entry()));

    // The on position of this switch goes with a hidden icon: it starts on, and the click that
    // turns it off stores hide_dock_icon as false and leaves hidden() false.
    click(sw("toggle-dock-icon"));
    EXPECT_EQ(settings::load().appearance.hide_dock_icon, false);
    EXPECT_FALSE(dock_icon::hidden());

    click(sw("toggle-auto-mute-output"));
    EXPECT_TRUE(sw("toggle-auto-mute-output")->isOn());
    EXPECT_EQ(settings::load().audio.auto_mute_output_during_recording, true);
}

// Another of our windows (the update window) stays behind: the window the user switched in
// keeps the focus.
TEST_F(SectionsTest, TheTaskBarSwitchLeavesTheFocusInTheWindowItWasUsedIn) {
    open();
    QWidget other;
    other.setWindowTitle("other");
    other.show();
    // Each window has its turn in front, so the focus is shown to stay with whichever is active
    // and not simply to return to the settings window.
    for (QWidget* front : {window(), &other}) {
        front->activateWindow();
        ASSERT_TRUE(test::wait_until([&] { return QApplication::activeWindow() == front; }));
        // Asks for the opposite of the present state on each pass, so the two passes cover both
        // hiding and showing.
        dock_icon::apply_policy(!dock_icon::hidden());
        // Changes of the active window arrive as events; they must be handled before the check, or
        // a focus that was lost would go unnoticed.
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::activeWindow(), front) << front->windowTitle().toStdString();
    }
    window()->activateWindow();
    ASSERT_TRUE(test::wait_until([&] { return QApplication::activeWindow() == window(); }));
    click(sw("toggle-dock-icon"));
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), window());
}

// A real click asks for the opposite position, so the signal is emitted by hand to ask for the one
// already shown.
TEST_F(SectionsTest, ASwitchAskingForThePositionItShowsChangesNothing) {
    open();
    const std::string before = read_file(config_file());
    for (const char* id :
         {"toggle-launch-at-login", "toggle-dock-icon", "toggle-auto-mute-output"}) {
        emit sw(id)->requested(sw(id)->isOn());
        render();
    }
    go_to(SettingsSection::LlmPolish);
    // Polishing and the automatic update check are on by default, so asking for true repeats what
    // the switches show.
    emit sw("toggle-polish")->requested(true);
    go_to(SettingsSection::About);
    emit sw("toggle-auto-update-check")->requested(true);
    render();
    EXPECT_EQ(read_file(config_file()), before);
    // The login switch shows on although no entry exists yet, so an entry found here would mean
    // that the repeated request had registered one.
    EXPECT_FALSE(fs::exists(autostart_entry()));
}

TEST_F(SectionsTest, LaunchAtLoginThatCannotRegisterStaysOffAndSaysWhy) {
    // Launch at login counts as on when nothing is stored; it has to be stored as off for the
    // click to ask for registration.
    save([](auto& s) { s.autostart.enabled = false; });
    // A plain file in the folder's place makes it impossible to create the entry inside, whatever
    // rights the test runs with.
    write_file(home() / ".config/autostart", "a file where the folder should be");
    open();
    click(sw("toggle-launch-at-login"));
    EXPECT_FALSE(sw("toggle-launch-at-login")->isOn());
    EXPECT_EQ(settings::load().autostart.enabled, false);
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_TRUE(notifications()[0].starts_with("修改开机自启动失败：启用开机自启动失败"))
        << notifications()[0];
}

// Registration and saving are two steps that can fail separately. When the save fails, the
// registration must be taken back, or the program would start at login while the stored setting
// says off.
TEST_F(SectionsTest, LaunchAtLoginThatCannotBeSavedIsUnregisteredAgain) {
    save([](auto& s) { s.autostart.enabled = false; });
    open();
    // Comes after save() and open(), which need settings that still work; from here on only the
    // click meets the failure.
    break_settings_file();
    click(sw("toggle-launch-at-login"));
    EXPECT_FALSE(sw("toggle-launch-at-login")->isOn());
    EXPECT_FALSE(fs::exists(autostart_entry()));
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_TRUE(notifications()[0].starts_with("保存开机自启动设置失败："));
}

// Unlike launch at login, these two keep the new position when the save fails: the switch flips,
// the dock policy is applied, and the failure goes to the log without a notification.
TEST_F(SectionsTest, DockAndMuteSwitchesThatCannotBeSavedStillFlipAndOnlyLog) {
    open();
    test::LogLines log("sonvik::components::main_window::index");
    break_settings_file();
    click(sw("toggle-dock-icon"));
    EXPECT_FALSE(sw("toggle-dock-icon")->isOn());
    EXPECT_FALSE(dock_icon::hidden());
    click(sw("toggle-auto-mute-output"));
    EXPECT_TRUE(sw("toggle-auto-mute-output")->isOn());
    EXPECT_TRUE(log.has("ERROR 保存 Dock 图标设置失败: "));
    EXPECT_TRUE(log.has("ERROR 保存录音自动静音设置失败: "));
    EXPECT_TRUE(notifications().empty());
}

// --- Input device ---

TEST_F(SectionsTest, DeviceSelectListsTheSystemDefaultFirstAndSavesAChoice) {
    open();
    go_to(SettingsSection::InputDevice);
    auto* select = find<ui::Select>("input-device-select");
    ASSERT_NE(select, nullptr);
    // With no devices the list still has the system default, so there is a valid item to select at
    // index 0.
    EXPECT_EQ(item_labels(select), std::vector<std::string>{"系统默认"});
    EXPECT_EQ(select->selected(), 0);

    // Given in the opposite order to the one expected below: the list puts the default first and
    // then sorts the devices by name, not by the order of the host.
    audio->devices = {device("USB 麦克风"), device("Built-in")};
    // Three steps bring a device change to the page: the monitor takes a new list, the open window
    // is told, and the render rebuilds the items.
    input_device_monitor::force_refresh();
    main_window::notify_if_open();
    render();
    EXPECT_EQ(item_labels(select),
              (std::vector<std::string>{"系统默认", "Built-in", "USB 麦克风"}));

    // Cleared first, so that a true value afterwards can only come from this choice. The later
    // exchange(false) reads the flag and clears it again for the next one.
    tray::MENU_REFRESH_REQUESTED = false;
    // Index 2 is the second device after the default, \"USB 麦克风\". Setting the index only moves
    // the select; activated is what reports it as the user's choice.
    select->setCurrentIndex(2);
    emit select->activated(2);
    EXPECT_EQ(settings::load().audio.input_device, "USB 麦克风");
    EXPECT_TRUE(tray::MENU_REFRESH_REQUESTED.exchange(false));
    render();
    EXPECT_EQ(select->selected(), 2);
    // What the tray shows once the main loop has served the refresh request.
    auto menu = tray::build_menu(input_device_monitor::snapshot().devices);
    // value(0) gives null when the menu has no submenu, which the next line turns into a failure
    // instead of a crash.
    QMenu* devices = menu->findChildren<QMenu*>().value(0);
    ASSERT_NE(devices, nullptr);
    for (QAction* a : devices->actions()) {
        if (a->isCheckable()) {
            // Compares both ways: the chosen device must be checked, and every other checkable
            // entry, must be unchecked.
            EXPECT_EQ(a->isChecked(), a->text() == "USB 麦克风") << a->text().toStdString();
        }
    }

    emit select->activated(0);
    // The system default is stored as no device at all, never under its label.
    EXPECT_EQ(settings::load().audio.input_device, std::nullopt);
    EXPECT_TRUE(tray::MENU_REFRESH_REQUESTED.exchange(false));
}

// A wheel turned over a closed select scrolls the page; it neither changes nor saves the
// choice (the microphone, the theme).
TEST_F(SectionsTest, AWheelOverAClosedSelectScrollsThePageAndChangesNothing) {
    // Two devices give the select other items to move to; with the default alone a wheel could not
    // change anything and the test would prove nothing.
    audio->devices = {device("USB 麦克风"), device("Built-in")};
    input_device_monitor::force_refresh();
    open();
    const std::string theme_before = settings::load().appearance.theme_name.value_or("");
    struct Case {
        SettingsSection section;
        const char* select;
    } cases[] = {{SettingsSection::InputDevice, "input-device-select"},
                 {SettingsSection::Appearance, "theme-select"}};
    for (const Case& c : cases) {
        go_to(c.section);
        auto* select = find<ui::Select>(c.select);
        ASSERT_NE(select, nullptr) << c.select;
        const std::optional<int> before = select->selected();
        int confirmed = 0;
        QObject::connect(select, &ui::Select::confirmed, select, [&] { ++confirmed; });
        // Down, up, down is an odd number of notches. If the select took them, it would go from
        // index 0 to 1, 0 and 1 again, so the steps cannot cancel out before the final check.
        for (int delta : {-120, 120, -120}) {
            const QPointF at(select->width() / 2.0, select->height() / 2.0);
            QWheelEvent wheel(at, select->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            // sendEvent delivers the event before it returns, so the event can live on the stack.
            QApplication::sendEvent(select, &wheel);
        }
        render();
        EXPECT_EQ(confirmed, 0) << c.select;
        EXPECT_EQ(select->selected(), before) << c.select;
    }
    EXPECT_EQ(settings::load().audio.input_device, std::nullopt);
    EXPECT_EQ(settings::load().appearance.theme_name.value_or(""), theme_before);
}

TEST_F(SectionsTest, AChosenDeviceUnpluggedAMomentAgoFallsBackToTheDefault) {
    audio->devices = {device("USB Mic")};
    input_device_monitor::force_refresh();
    open();
    go_to(SettingsSection::InputDevice);
    auto* select = find<ui::Select>("input-device-select");
    audio->devices.clear();  // gone, and the cache does not know yet
    // Index 1 is still \"USB Mic\" in the select, since the monitor was not refreshed after the
    // host lost it. The choice therefore has to be checked against the devices present now, not
    // against the list on screen.
    select->setCurrentIndex(1);
    emit select->activated(1);
    render();
    EXPECT_EQ(settings::load().audio.input_device, std::nullopt);
    EXPECT_EQ(notifications(),
              std::vector<std::string>{"所选输入设备当前不可用，已切换为系统默认"});
    EXPECT_EQ(select->selected(), 0);
}

TEST_F(SectionsTest, ASavedDeviceTheMonitorNoLongerListsIsResetOnAnyPage) {
    audio->devices = {device("USB Mic")};
    input_device_monitor::force_refresh();
    save([](auto& s) { s.audio.input_device = "USB Mic"; });
    open();
    // Any section but the input device one serves here: its page must not be built before the
    // device disappears.
    go_to(SettingsSection::Hotkey);
    EXPECT_TRUE(notifications().empty());

    audio->devices.clear();
    input_device_monitor::force_refresh();
    main_window::notify_if_open();
    render();
    EXPECT_EQ(notifications(), std::vector<std::string>{"当前输入设备不可用，已切换为系统默认"});
    EXPECT_EQ(settings::load().audio.input_device, std::nullopt);
    EXPECT_EQ(window()->findChild<QWidget*>("page-InputDevice"), nullptr)
        << "the render checks the device without the page";
    go_to(SettingsSection::InputDevice);
    // The page is built only now, after the reset, and has to start from the stored default.
    EXPECT_EQ(find<ui::Select>("input-device-select")->selected(), 0);
}

// The sound server restarts while the window is open: the listings that fail while it is down
// say nothing about the microphone, which stays chosen and selected; the server's own list,
// once it answers again, still names it.
TEST_F(SectionsTest, ASoundServerRestartKeepsTheChosenMicrophone) {
    // A null sink and a source remapped from its monitor make a microphone without any hardware.
    PrivatePulse pulse{{"module-null-sink sink_name=test_speaker",
                        "module-remap-source master=test_speaker.monitor source_name=test_mic "
                        "source_properties=device.description=Test-Microphone"}};
    if (!pulse.ready())
        GTEST_SKIP() << "no PulseAudio server could be started here";
    auto host = platform::linux_desktop::PulseAudioHost::create();
    ASSERT_TRUE(host) << host.error().chain();
    *input_device_monitor::global_monitor().lock() =
        input_device_monitor::InputDeviceMonitor(*host, clock);
    // Just one device is listed although the null sink has a monitor source of its own: monitors
    // are not offered as microphones.
    ASSERT_EQ(input_device_monitor::force_refresh().size(), 1u);
    // The stored value is the source's name, not its description \"Test-Microphone\".
    save([](auto& s) { s.audio.input_device = "test_mic"; });
    open();
    go_to(SettingsSection::InputDevice);
    auto* select = find<ui::Select>("input-device-select");
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->selected(), 1);

    // The main loop's scans, every 3 s, go on while the server is away.
    auto tick = [&] {
        // The monitor was given this clock, so moving it on by hand makes the next scan due
        // without any waiting.
        clock.advance(std::chrono::seconds(3));
        input_device_monitor::scan_if_needed();
        main_window::notify_if_open();
        render();
    };
    pulse.kill();
    // Wait until the host itself reports an error; a tick before that could still get the old list
    // and would not test the failure.
    ASSERT_TRUE(wait_until([&] { return !(*host)->input_devices(); }));
    tick();
    // A second failed scan must be as harmless as the first.
    tick();
    EXPECT_EQ(settings::load().audio.input_device, "test_mic");
    EXPECT_EQ(select->selected(), 1);

    ASSERT_TRUE(pulse.restart());
    ASSERT_TRUE(wait_until([&] { return (*host)->input_devices().has_value(); }));
    // This scan succeeds, so the microphone now stays because the new list names it, no longer
    // because a failed listing was ignored.
    tick();
    EXPECT_EQ(settings::load().audio.input_device, "test_mic");
    EXPECT_EQ(select->selected(), 1);
    EXPECT_TRUE(notifications().empty());
    (*host)->shutdown();
}

// The device went away while the window was closed: its first render finds it gone.
TEST_F(SectionsTest, ASavedDeviceGoneBeforeTheWindowOpensIsResetByItsFirstRender) {
    audio->devices = {device("USB Mic")};
    input_device_monitor::force_refresh();
    // The stored name is not the listed one, so the device is already missing when the window
    // first renders.
    save([](auto& s) { s.audio.input_device = "GoneMic"; });
    test::LogLines log("sonvik::components::main_window::index");
    open();
    EXPECT_EQ(settings::load().audio.input_device, std::nullopt);
    EXPECT_EQ(notifications(), std::vector<std::string>{"当前输入设备不可用，已切换为系统默认"});
    EXPECT_TRUE(log.has("INFO 输入设备设置中的已选设备不可用，已重置为系统默认"));
    go_to(SettingsSection::InputDevice);
    EXPECT_EQ(find<ui::Select>("input-device-select")->selected(), 0);
}

TEST_F(SectionsTest, ADeviceChoiceThatCannotBeSavedAsksNoTrayRefresh) {
    open();
    go_to(SettingsSection::InputDevice);
    test::LogLines log("sonvik::components::main_window::index");
    break_settings_file();
    tray::MENU_REFRESH_REQUESTED = false;
    // The choice is logged as switched even though the save then fails. No tray refresh is asked
    // for, since the stored device has not changed.
    emit find<ui::Select>("input-device-select")->activated(0);
    EXPECT_TRUE(log.has("INFO 输入设备已切换: None"));
    EXPECT_TRUE(log.has("ERROR 保存输入设备配置失败: "));
    EXPECT_FALSE(tray::MENU_REFRESH_REQUESTED);
}

// --- LLM polishing ---

TEST_F(SectionsTest, PolishingSwitchAndModeShowAndHideTheirBlocksAndKeepTheKey) {
    // Written straight to the keychain, so finding it in the field later shows that the page is
    // filled from there.
    keys->write(settings::keychain::ACCOUNT, "stored-key");
    open();
    go_to(SettingsSection::LlmPolish);
    auto* mode_custom = find<ui::Button>("mode-custom");
    auto* key = find<ui::Input>("api-key-input");
    EXPECT_TRUE(sw("toggle-polish")->isOn());  // polishing is on unless switched off
    EXPECT_TRUE(find<ui::Button>("mode-backend")->isSelected());
    // isVisibleTo asks whether the field would show along with the window, so a hidden block
    // around it counts as hidden too.
    EXPECT_FALSE(key->isVisibleTo(window()));
    EXPECT_TRUE(find<QLabel>("polish-mode-description")->text().startsWith("通过 backend_url"));

    click(mode_custom);
    EXPECT_EQ(settings::load().llm.polish_mode, "custom");
    EXPECT_TRUE(mode_custom->isSelected());
    EXPECT_TRUE(key->isVisibleTo(window()));
    EXPECT_TRUE(key->isMasked());
    EXPECT_EQ(key->text(), "stored-key");
    EXPECT_EQ(key->placeholderText(), "输入 Gemini API Key");

    click(sw("toggle-polish"));
    EXPECT_EQ(settings::load().llm.enable_polish, false);
    EXPECT_FALSE(mode_custom->isVisibleTo(window()));
    click(sw("toggle-polish"));
    EXPECT_EQ(settings::load().llm.enable_polish, true);
    // The custom mode outlives switching polishing off and on: its key field returns without
    // another click on the mode.
    EXPECT_TRUE(key->isVisibleTo(window()));

    click(find<ui::Button>("mode-backend"));
    EXPECT_FALSE(key->isVisibleTo(window()));
    // Going back to the backend mode only hides the field; the key must still be there for a later
    // return.
    EXPECT_EQ(settings::load().llm.api_key, "stored-key");
}

TEST_F(SectionsTest, AnUnknownStoredModeShowsTheGeminiChoice) {
    // The capital letter and the trailing space keep this from equalling \"custom\". It still
    // lands on the Gemini choice, not on the backend one used when nothing is stored.
    save([](auto& s) { s.llm.polish_mode = "Custom "; });
    open();
    go_to(SettingsSection::LlmPolish);
    EXPECT_TRUE(find<ui::Button>("mode-custom")->isSelected());
    EXPECT_TRUE(find<ui::Input>("api-key-input")->isVisibleTo(window()));
}

TEST_F(SectionsTest, EveryEditStoresTheKeyInTheKeychainOnlyAndAnEmptyFieldRemovesIt) {
    save([](auto& s) { s.llm.polish_mode = "custom"; });
    open();
    go_to(SettingsSection::LlmPolish);
    auto* key = find<ui::Input>("api-key-input");
    key->setFocus();
    // The spaces at both ends show that the text is stored exactly as typed, without trimming.
    QTest::keyClicks(key, " AIza-secret ");
    EXPECT_EQ(keys->read(settings::keychain::ACCOUNT).value(), " AIza-secret ");
    // load() returns the key although the file holds null for it, as checked below: the value is
    // filled in from the keychain.
    EXPECT_EQ(settings::load().llm.api_key, " AIza-secret ");
    EXPECT_EQ(read_file(config_file()).find("AIza"), std::string::npos);
    EXPECT_NE(read_file(config_file()).find("\"api_key\": null"), std::string::npos);

    key->selectAll();
    QTest::keyClick(key, Qt::Key_Backspace);
    // Clearing the field removes the entry instead of storing an empty string, so an absent key
    // has one form only.
    EXPECT_EQ(keys->read(settings::keychain::ACCOUNT).value(), std::nullopt);
    EXPECT_EQ(settings::load().llm.api_key, std::nullopt);
}

// A key that cannot be kept must not look kept: the page says so under the field, once for
// the whole run of keystrokes, and the log has one line of it, without the key.
TEST_F(SectionsTest, AKeychainThatRefusesIsShownOnceAndLoggedOnceWithoutTheKey) {
    save([](auto& s) { s.llm.polish_mode = "custom"; });
    open();
    go_to(SettingsSection::LlmPolish);
    auto* box = find<components::main_window::ErrorBox>("api-key-error");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isVisibleTo(window()));
    test::LogLines page_log("sonvik::components::main_window::index");
    test::LogLines settings_log{"sonvik::settings"};
    keys->set_failing(false, true);
    auto* key = find<ui::Input>("api-key-input");
    key->setFocus();
    // Four characters mean four refused saves, one for each edit, which is what makes the single
    // log line below worth checking.
    QTest::keyClicks(key, "sk-9");
    render();
    EXPECT_TRUE(box->isVisibleTo(window()));
    EXPECT_EQ(box->message().toStdString(),
              "API Key 未能保存：保存 API Key 到系统钥匙串失败。保存成功之前，直连 Gemini "
              "润色无法使用这个 Key。");
    const std::string logged = page_log.text();
    const std::string line = "ERROR 保存 API Key 失败: ";
    EXPECT_NE(logged.find(line), std::string::npos);
    // Searches again from one character past the first match; finding nothing there means the line
    // was logged exactly once.
    EXPECT_EQ(logged.find(line, logged.find(line) + 1), std::string::npos) << logged;
    EXPECT_EQ(page_log.text().find("sk-9"), std::string::npos);
    // The settings code logs under its own target, so it is checked for the key separately from
    // the page.
    EXPECT_EQ(settings_log.text().find("sk-9"), std::string::npos);
    EXPECT_EQ(read_file(config_file()).find("sk-9"), std::string::npos);
    EXPECT_TRUE(notifications().empty());

    // Once the keychain takes it, the key is kept and the message goes.
    keys->set_failing(false, false);
    // One more keystroke saves the whole text of the field, so the four characters refused earlier
    // are kept as well: \"sk-9\" and \"0\" give \"sk-90\".
    QTest::keyClick(key, Qt::Key_0);
    render();
    EXPECT_FALSE(box->isVisibleTo(window()));
    EXPECT_EQ(keys->read(settings::keychain::ACCOUNT).value(), "sk-90");
}

// --- About ---

TEST(AboutCheckButton, FollowsTheUpdaterStatus) {
    namespace st = updater::status;
    // Each status is paired with the button's label and whether it is enabled. Only checking,
    // downloading and installing disable it; after a failure or with an update on offer the user
    // can check again.
    const std::pair<updater::UpdateStatus, components::main_window::CheckButtonState> table[] = {
        {st::Unavailable{"x"}, {"检查更新", true}},
        {st::Idle{}, {"检查更新", true}},
        {st::Checking{}, {"检查中...", false}},
        {st::Available{"0.2.0"}, {"检查更新", true}},
        {st::Downloading{"0.2.0", 40}, {"更新中...", false}},
        {st::UpToDate{}, {"检查更新", true}},
        {st::Installing{std::nullopt}, {"更新中...", false}},
        {st::Failed{"x"}, {"检查更新", true}},
    };
    for (const auto& [status, expected] : table)
        EXPECT_EQ(components::main_window::check_button_for(status), expected) << status.index();
}

TEST_F(SectionsTest, AboutShowsTheVersionAndTheButtonFollowsTheUpdater) {
    open();
    go_to(SettingsSection::About);
    EXPECT_EQ(find<QLabel>("about-version")->text().toStdString(),
              std::string("v") + SONVIK_VERSION);
    EXPECT_TRUE(sw("toggle-auto-update-check")->isOn());
    auto* button = find<ui::Button>("check-update");
    EXPECT_EQ(button->text(), "检查更新");

    // The lock is held by a temporary that ends with this statement, so it is free again before
    // the window is told and renders.
    updater::UPDATE_STATE.lock()->status = updater::status::Checking{};
    main_window::notify_if_open();
    render();
    EXPECT_EQ(button->text(), "检查中...");
    EXPECT_FALSE(button->isEnabled());
    // The updater state is global and outlives the test, so it is put back to idle for the tests
    // that follow.
    updater::UPDATE_STATE.lock()->status = updater::status::Idle{};
}

TEST_F(SectionsTest, AutoCheckSwitchSavesTwiceAndAFailedSaveIsShown) {
    // Requests left by an earlier test would upset the count below.
    updater::UPDATE_STATE.lock()->ui_requests.clear();
    open();
    go_to(SettingsSection::About);
    click(sw("toggle-auto-update-check"));
    EXPECT_EQ(settings::load().updater.auto_check, false);
    EXPECT_FALSE(sw("toggle-auto-update-check")->isOn());
    click(sw("toggle-auto-update-check"));
    EXPECT_EQ(settings::load().updater.auto_check, true);
    {
        // The guard lives only in this block; the click after it needs the same state unlocked.
        auto state = updater::UPDATE_STATE.lock();
        ASSERT_EQ(state->ui_requests.size(), 2u);
        EXPECT_EQ(state->ui_requests[0], "已关闭启动时自动检查更新。");
        // Emptied so that the last check sees only what the failed save adds, which must be
        // nothing: the error goes to the notifications instead.
        state->ui_requests.clear();
    }

    break_settings_file();
    click(sw("toggle-auto-update-check"));
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_TRUE(notifications()[0].starts_with("更新设置保存失败："));
    EXPECT_TRUE(updater::UPDATE_STATE.lock()->ui_requests.empty());
}

TEST_F(SectionsTest, CheckButtonOpensTheUpdateWindowAfterTheClick) {
    // A fresh state with no window yet, so a window found later can only come from this click.
    update_window::GlobalUpdateWindowState.set(
        std::make_shared<core::Locked<update_window::UpdateWindowState>>());
    open();
    go_to(SettingsSection::About);
    click(find<ui::Button>("check-update"));
    // Reads the pointer under the state's lock; it stays null until the window has been created.
    auto update_window = [] {
        return update_window::GlobalUpdateWindowState.get()->with(
            [](update_window::UpdateWindowState& s) { return s.window.data(); });
    };
    // The window is not opened within the click itself, so the test keeps waiting until it
    // appears.
    ASSERT_TRUE(wait_until([&] { return update_window() != nullptr; }));
    // Deleted here so that the window does not stay open into the next test.
    delete update_window();
}

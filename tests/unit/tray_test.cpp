/*
 * Checks the tray menu from both ends: menus are built, their items triggered, and the result read
 * back as the rest of the program would receive it. An identifier string in each item's data joins
 * the two halves: build_menu puts it there, action_for_menu_id turns it into an action, and
 * poll_menu_event hands out the actions of triggered items in order. The controller tests follow a
 * device list from sync to dirty flag to rebuilt menu. Part of what a menu shows comes from
 * process-wide state, such as UPDATE_STATE and the saved settings, so tests about that state set
 * it before they build.
 */
#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QScreen>

#include "app/actions.h"
#include "build_config.h"
#include "settings/settings.h"
#include "support/fake_audio_host.h"
#include "tray/tray.h"
#include "unit/settings_test_util.h"
#include "updater/updater.h"

using namespace sonvik::tray;
namespace test = sonvik::test;
using K = TrayAction::Kind;

// Whatever follows "input-device:" is taken whole as the device, even when it is empty or not
// ASCII; only "system-default" is set apart. The colon is what counts: "input-device" without it
// maps to nothing, and "input-devices more" has an "s" in that place, so it cannot collide with a
// device's identifier. Matching respects case.
TEST(Tray, MenuIdentifiersMapToActions) {
    struct Case {
        std::string id;
        // Empty for an identifier that stands for no action.
        std::optional<TrayAction> action;
    } cases[] = {
        {"quit", TrayAction{K::Quit, {}}},
        {"settings", TrayAction{K::OpenSettings, {}}},
        {"check-for-updates", TrayAction{K::CheckForUpdates, {}}},
        {"input-device:system-default", TrayAction{K::SelectSystemDefault, {}}},
        {"input-devices more", TrayAction{K::OpenInputDeviceSettings, {}}},
        {"input-device:USB 麦克风", TrayAction{K::SelectDevice, "USB 麦克风"}},
        {"input-device:", TrayAction{K::SelectDevice, ""}},
        {"input-device", std::nullopt},
        {"Quit", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(action_for_menu_id(c.id), c.action) << c.id;
}

namespace {
// Searches depth first and looks at an item before the submenu it opens. The result belongs to the
// menu and is gone with it, or with the item when the menu is rebuilt, so callers search again
// after a refresh.
QAction* find_item(QMenu* menu, const QString& id) {
    for (QAction* a : menu->actions()) {
        if (a->data().toString() == id)
            return a;
        if (a->menu())
            if (QAction* inner = find_item(a->menu(), id))
                return inner;
    }
    return nullptr;
}
}  // namespace

TEST(Tray, MenuChoicesArePolledOneAtATimeInOrder) {
    auto menu =
        build_menu({{"mic_1", "Mic A", "Mic A (mic_1)"}, {"mic_2", "Mic A", "Mic A (mic_2)"}});
    // Two devices of one description: each item is its own device.
    QAction* device = find_item(menu.get(), "input-device:mic_2");
    // Stops here on null, since the lines below dereference the item.
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(find_item(menu.get(), "input-device:system-default")->isChecked());

    // Emitting the signal directly runs only what is connected to it, while trigger() also goes
    // through the action's own enabled and checked handling. Both ways must queue a choice.
    emit device->triggered();
    find_item(menu.get(), "quit")->trigger();
    EXPECT_EQ(poll_menu_event(), (TrayAction{K::SelectDevice, "mic_2"}));
    EXPECT_EQ(poll_menu_event(), (TrayAction{K::Quit, {}}));
    // An empty queue polls as nullopt at once instead of waiting, and both choices have been
    // consumed, so none is left for a later poll.
    EXPECT_EQ(poll_menu_event(), std::nullopt);
}

TEST(Tray, DeviceNamesAreShownAsTheyAreWithoutAccelerators) {
    // Qt reads a single "&" in a label as an accelerator mark and "&&" as one real ampersand. The
    // label therefore has to double each one: "R&D Headset" becomes "R&&D Headset", and "&&"
    // becomes "&&&&".
    for (const std::string name : {"R&D Headset", "Mic & Line", "&&", "Echo &"}) {
        auto menu = build_menu(test::entries({name}));
        // The identifier carries the name undoubled; only the label is escaped.
        QAction* item = find_item(menu.get(), QString::fromStdString("input-device:" + name));
        ASSERT_NE(item, nullptr) << name;
        // iconText() is the label with the accelerator marks taken out, as the menu draws it.
        EXPECT_EQ(item->iconText().toStdString(), name);
        // A single "&" left in "R&D Headset" would give Alt+D here.
        EXPECT_TRUE(QKeySequence::mnemonic(item->text()).isEmpty()) << name;
    }
}

// The list is stored on each sync, but the flag argument alone decides about the rebuild: the
// second sync brings the same list and still marks the menu dirty. refresh_menu_if_dirty reports
// whether there was anything to do and clears the mark, so a second call returns false.
TEST(Tray, DeviceSyncMarksDirtyOnlyWhenToldSo) {
    TrayIconController tray;
    tray.sync_input_devices_from_monitor(test::entries({"Mic"}), false);
    EXPECT_EQ(test::labels(tray.input_devices), std::vector<std::string>{"Mic"});
    EXPECT_FALSE(tray.menu_dirty);
    tray.sync_input_devices_from_monitor(test::entries({"Mic"}), true);
    EXPECT_TRUE(tray.menu_dirty);
    EXPECT_TRUE(tray.refresh_menu_if_dirty());
    EXPECT_FALSE(tray.menu_dirty);
    EXPECT_FALSE(tray.refresh_menu_if_dirty());
}

TEST(Tray, RecordingIconIsTwentyPercentTowardWhite) {
    QImage image(4, 1, QImage::Format_RGBA8888);
    image.setPixelColor(0, 0, QColor(0, 128, 255, 255));
    image.setPixelColor(1, 0, QColor(0, 0, 0, 0));
    image.setPixelColor(2, 0, QColor(10, 200, 64, 100));
    QImage light = lightened(image);
    // Each channel goes a fifth of its distance to 255: 0 becomes 51, 128 becomes 128 + 25.4,
    // rounded to 153, and 255 has nowhere to go.
    EXPECT_EQ(light.pixelColor(0, 0), QColor(51, 153, 255, 255));
    EXPECT_EQ(light.pixelColor(1, 0), QColor(0, 0, 0, 0)) << "transparent pixels stay";
    // Format_RGBA8888 keeps straight alpha, so channels are compared as stored.
    const uchar* px = light.constScanLine(0) + 8;
    // The offset of 8 skips two pixels of four bytes each, so px[0] to px[3] are red, green, blue
    // and alpha of the third pixel.
    EXPECT_EQ(px[0], 59);   // round(245 * 0.2 + 10) = 59
    EXPECT_EQ(px[1], 211);  // round(55 * 0.2 + 200) = 211
    EXPECT_EQ(px[2], 102);  // round(191 * 0.2 + 64) = 102.2 -> 102
    // Alpha is not lightened, or the icon's soft edges would change shape.
    EXPECT_EQ(px[3], 100);
}

TEST(Tray, BlinkAlternatesAtMostOncePerSecond) {
    sonvik::core::ManualClock clock;
    TrayIconController tray(clock);
    tray.update_recording_blink();
    EXPECT_FALSE(tray.blink_on) << "not recording";
    tray.recording = true;
    // Puts the last change a full second back, so the first update while recording is already due.
    tray.last_blink = clock.now() - std::chrono::seconds(1);
    tray.update_recording_blink();
    EXPECT_TRUE(tray.blink_on);
    // The change above moved last_blink to the clock's current time. At 999 ms the state must
    // hold; one more millisecond makes exactly one second, which is enough to flip it.
    clock.advance(std::chrono::milliseconds(999));
    tray.update_recording_blink();
    EXPECT_TRUE(tray.blink_on);
    clock.advance(std::chrono::milliseconds(1));
    tray.update_recording_blink();
    EXPECT_FALSE(tray.blink_on);
}

TEST(Tray, BuiltInIconDecodesToA44PixelRgbaImage) {
    QImage icon = decode_icon_rgba();
    EXPECT_EQ(icon.size(), QSize(44, 44));
    EXPECT_EQ(icon.format(), QImage::Format_RGBA8888);
    // Counts pixels with any alpha at all, half-transparent ones included. The bounds rule out an
    // empty picture and a filled square of 44 * 44 = 1936 pixels.
    int opaque = 0;
    for (int y = 0; y < 44; ++y)
        for (int x = 0; x < 44; ++x)
            opaque += icon.pixelColor(x, y).alpha() > 0;
    EXPECT_GT(opaque, 100);
    EXPECT_LT(opaque, 44 * 44);
    // Pixel for pixel what Qt's own PNG reader makes of the same bytes.
    QImage reference =
        QImage(QString::fromLatin1(ICON_RESOURCE), "PNG").convertToFormat(QImage::Format_RGBA8888);
    // QImage equality also compares the format, which is why the reference was converted first.
    EXPECT_EQ(icon, reference);
}

namespace {

// Each item as "text|id", separators as "-", so a whole menu compares in one go.
std::vector<std::string> items(QMenu* menu) {
    // Submenus are not entered. An item without an identifier ends in a bare bar, as "输入设备|" does.
    std::vector<std::string> out;
    for (QAction* a : menu->actions())
        out.push_back(a->isSeparator() ? "-"
                                       : (a->text() + "|" + a->data().toString()).toStdString());
    return out;
}

}  // namespace

// The application's Ctrl+Q goes on every window as it is shown, but a menu is a top-level
// widget too: opening the tray menu must show exactly its own items, laid out for all of
// them, in the bottom right corner where the tray sits.
TEST(TrayMenu, FirstOpeningHoldsExactlyItsItemsAndStaysOnTheScreen) {
    // The menus belong to the whole process, so they are installed only if no earlier test has
    // done so.
    if (sonvik::app::application_menus().empty())
        sonvik::app::install_actions_and_menus(*qApp);
    TrayIconController tray;
    tray.sync_input_devices_from_monitor(test::entries({"USB 麦克风", "Mic B"}), true);
    // Asking for the menu does not clear the dirty mark set by the sync, so the refresh during
    // opening below still has work to do.
    QMenu* menu = tray.menu();
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // popup() returns at once, unlike exec(), so the test can go on while the menu is open. The
    // corner leaves no room below or to the right, so the menu has to be moved to fit.
    menu->popup(screen.bottomRight());
    // The pointer entering the icon asks for a refresh while the menu opens.
    EXPECT_TRUE(tray.refresh_menu_if_dirty());
    QCoreApplication::processEvents();
    // A refresh must refill the same QMenu: a new one would leave the user with an open menu that
    // the controller no longer owns.
    ASSERT_EQ(tray.menu(), menu) << "the menu being opened was replaced";
    ASSERT_TRUE(menu->isVisible());

    const std::string version = "Sonvik v" SONVIK_VERSION "|";
    EXPECT_EQ(items(menu),
              (std::vector<std::string>{version, "-", "输入设备|", "检查更新...|check-for-updates",
                                        "打开设置...|settings", "-", "退出 Sonvik|quit"}));
    for (QAction* a : menu->actions())
        EXPECT_TRUE(a->shortcut().isEmpty()) << a->text().toStdString();
    EXPECT_TRUE(screen.contains(menu->geometry()))
        << "menu at " << menu->geometry().x() << "," << menu->geometry().y() << " size "
        << menu->width() << "x" << menu->height();
    // actionGeometry is relative to the menu, hence rect() and not geometry(). A menu still sized
    // for fewer items would leave the last one outside.
    EXPECT_TRUE(menu->rect().contains(menu->actionGeometry(menu->actions().last())));

    QMenu* devices = menu->actions()[2]->menu();
    ASSERT_NE(devices, nullptr);
    devices->popup(screen.center());
    QCoreApplication::processEvents();
    EXPECT_EQ(items(devices), (std::vector<std::string>{"系统默认|input-device:system-default", "-",
                                                        "USB 麦克风|input-device:USB 麦克风",
                                                        "Mic B|input-device:Mic B"}));
    devices->hide();
    menu->hide();

    // A device list that changes is rebuilt in the same submenu.
    tray.sync_input_devices_from_monitor(test::entries({"Mic C"}), true);
    EXPECT_TRUE(tray.refresh_menu_if_dirty());
    EXPECT_EQ(tray.menu(), menu);
    EXPECT_EQ(menu->actions()[2]->menu(), devices);
    EXPECT_EQ(items(devices), (std::vector<std::string>{"系统默认|input-device:system-default", "-",
                                                        "Mic C|input-device:Mic C"}));

    // Windows still get the shortcut.
    QWidget window;
    window.show();
    QCoreApplication::processEvents();
    // Exactly one action, which also makes front() valid.
    ASSERT_EQ(window.actions().size(), 1);
    EXPECT_EQ(window.actions().front()->objectName(), "sonvik::Quit");
}

TEST(Tray, UpdateItemLeadsToTheProgressWhileTheUpdaterWorks) {
    namespace st = sonvik::updater::status;
    struct Case {
        sonvik::updater::UpdateStatus status;
        QString label;
    } cases[] = {
        {st::Idle{}, "检查更新..."},
        {st::Checking{}, "查看更新进度..."},
        {st::Available{"0.1.21"}, "检查更新..."},
        {st::Downloading{"0.1.21", 37}, "查看更新进度..."},
        {st::UpToDate{}, "检查更新..."},
        {st::Installing{std::nullopt}, "查看更新进度..."},
        {st::Failed{"下载更新失败，请重试。"}, "检查更新..."},
        {st::Unavailable{"请使用发布版安装包测试更新。"}, "检查更新..."},
    };
    // Checking, downloading and installing count as work in progress; the other states, failure
    // included, offer a new check. The identifier is the same for both labels.
    for (const Case& c : cases) {
        // build_menu reads the state while it builds, so the status has to be in place first.
        sonvik::updater::UPDATE_STATE.with([&](auto& s) { s.status = c.status; });
        auto menu = build_menu({});
        QAction* item = find_item(menu.get(), "check-for-updates");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text(), c.label) << c.status.index();
        EXPECT_TRUE(item->isEnabled());
    }
}

// The menu lives as long as the icon, so its update item must follow the updater each time the
// main loop rebuilds the menu on a change of the updater's state.
TEST(Tray, TheUpdateItemOfTheShownMenuFollowsTheUpdater) {
    namespace st = sonvik::updater::status;
    auto audio = std::make_shared<test::FakeAudioHost>();
    // The monitor built on this clock is replaced again at the end, before the clock goes out of
    // scope.
    sonvik::core::ManualClock clock;
    *sonvik::input_device_monitor::global_monitor().lock() =
        sonvik::input_device_monitor::InputDeviceMonitor(audio, clock);
    sonvik::updater::UPDATE_STATE.with([](auto& s) { s.status = st::Idle{}; });
    TrayIconController tray;
    QMenu* menu = tray.menu();
    ASSERT_EQ(find_item(menu, "check-for-updates")->text(), "检查更新...");
    for (const auto& [status, label] :
         std::vector<std::pair<sonvik::updater::UpdateStatus, QString>>{
             {st::Checking{}, "查看更新进度..."},
             {st::Downloading{"0.1.21", 37}, "查看更新进度..."},
             {st::Failed{"下载更新失败，请重试。"}, "检查更新..."},
             {st::Installing{std::nullopt}, "查看更新进度..."}}) {
        sonvik::updater::UPDATE_STATE.with([&](auto& s) { s.status = status; });
        // Unlike refresh_menu_if_dirty, this rebuilds without a dirty mark; no device list has
        // changed here.
        tray.refresh_menu();
        ASSERT_EQ(tray.menu(), menu);
        EXPECT_EQ(find_item(menu, "check-for-updates")->text(), label) << status.index();
    }
    *sonvik::input_device_monitor::global_monitor().lock() =
        sonvik::input_device_monitor::InputDeviceMonitor(sonvik::platform::default_audio_host(),
                                                         sonvik::core::system_clock());
}

// However many sources the server has, the menu fits on the screen, keeps the chosen device
// within reach and leads to the settings page for the others.
TEST(TrayMenu, TwoThousandSourcesLeaveAMenuThatFitsTheScreen) {
    sonvik::test::install_memory_key_store();
    std::vector<sonvik::input_device_monitor::InputDevice> devices;
    // Counting from 10000 keeps the numbers at five digits: source_10000 to source_11999.
    for (int i = 0; i < 2000; ++i) {
        const std::string id = "source_" + std::to_string(10000 + i);
        devices.push_back(
            {id, "Mic " + std::to_string(10000 + i), "Mic " + std::to_string(10000 + i)});
    }
    sonvik::settings::AppSettings document = sonvik::settings::load();
    // Device number 1500 of the list, far beyond what the menu shows, and saved before the menu is
    // built because the check mark follows the settings.
    document.audio.input_device = "source_11500";
    ASSERT_TRUE(sonvik::settings::save(document).has_value());

    TrayIconController tray;
    tray.sync_input_devices_from_monitor(devices, true);
    ASSERT_TRUE(tray.refresh_menu_if_dirty());
    QMenu* submenu = tray.menu()->actions()[2]->menu();
    ASSERT_NE(submenu, nullptr);
    const std::vector<std::string> shown = items(submenu);
    // The system default and a separator come first, then the first MENU_DEVICE_LIMIT devices,
    // then the chosen device and the "…" item. The chosen one gets the extra place because it is
    // not among the first.
    ASSERT_EQ(shown.size(), 2 + MENU_DEVICE_LIMIT + 2);
    EXPECT_EQ(shown[2], "Mic 10000|input-device:source_10000");
    EXPECT_EQ(shown[2 + MENU_DEVICE_LIMIT], "Mic 11500|input-device:source_11500");
    EXPECT_TRUE(submenu->actions()[2 + MENU_DEVICE_LIMIT]->isChecked());
    EXPECT_EQ(shown.back(), "…|input-devices more");

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    submenu->popup(screen.topLeft());
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen.contains(submenu->geometry()))
        << submenu->geometry().width() << "x" << submenu->geometry().height();
    submenu->hide();

    // The "…" item carries no device, only the request to open the settings page.
    submenu->actions().back()->trigger();
    EXPECT_EQ(poll_menu_event(), (TrayAction{K::OpenInputDeviceSettings, {}}));
}

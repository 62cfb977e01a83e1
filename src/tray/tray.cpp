#include "tray/tray.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include <png.h>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QResource>
#include <QSystemTrayIcon>

#include "build_config.h"
#include "core/locked.h"
#include "core/process_state.h"
#include "input_device_monitor/input_device_monitor.h"
#include "logger.h"
#include "settings/settings.h"
#include "updater/updater.h"

namespace sonvik::tray {

namespace {

const logger::Target LOG{"sonvik::tray"};
constexpr std::string_view DEVICE_PREFIX = "input-device:";
// Not a device name: the server's names never hold a space.
constexpr std::string_view MORE_DEVICES_ID = "input-devices more";

// What the tray library delivers, queued as it arrives on the UI thread and drained one
// event per poll by the main loop.
struct EventQueues {
    std::deque<bool> icon_entered;  // one entry per icon event; true: the pointer entered
    std::deque<std::string> menu_ids;
};
core::Locked<EventQueues> EVENTS;

const bool RESETS = core::register_reset([] {
    MENU_REFRESH_REQUESTED = false;
    EVENTS.with([](EventQueues& q) { q = EventQueues{}; });
});

[[noreturn]] void die(const char* what, const QString& why) {
    std::fprintf(stderr, "%s: %s\n", what, why.toUtf8().constData());
    logger::flush();
    std::exit(EXIT_FAILURE);
}

QAction* add_item(QMenu* menu, const QString& label, const std::string& id) {
    QAction* action = menu->addAction(label);
    QString qid = QString::fromStdString(id);
    action->setData(qid);
    QObject::connect(action, &QAction::triggered,
                     [id] { EVENTS.with([&](EventQueues& q) { q.menu_ids.push_back(id); }); });
    return action;
}

// Menus read "&" as the mark of a keyboard accelerator; a device name is shown as it is.
QString literal_label(const std::string& text) {
    return QString::fromStdString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

}  // namespace

std::optional<TrayAction> action_for_menu_id(const std::string& id) {
    using K = TrayAction::Kind;
    if (id == "quit")
        return TrayAction{K::Quit, {}};
    if (id == "settings")
        return TrayAction{K::OpenSettings, {}};
    if (id == "check-for-updates")
        return TrayAction{K::CheckForUpdates, {}};
    if (id == "input-device:system-default")
        return TrayAction{K::SelectSystemDefault, {}};
    if (id == MORE_DEVICES_ID)
        return TrayAction{K::OpenInputDeviceSettings, {}};
    if (id.starts_with(DEVICE_PREFIX))
        return TrayAction{K::SelectDevice, id.substr(DEVICE_PREFIX.size())};
    return std::nullopt;
}

std::optional<TrayAction> poll_menu_event() {
    auto [icon, menu] = EVENTS.with([](EventQueues& q) {
        std::optional<bool> icon;
        std::optional<std::string> menu;
        if (!q.icon_entered.empty()) {
            icon = q.icon_entered.front();
            q.icon_entered.pop_front();
        }
        // A hover is answered on its own; a menu event waits for the next poll.
        if (!(icon && *icon) && !q.menu_ids.empty()) {
            menu = std::move(q.menu_ids.front());
            q.menu_ids.pop_front();
        }
        return std::pair{icon, menu};
    });
    if (icon && *icon)
        return TrayAction{TrayAction::Kind::TrayHovered, {}};
    if (!menu)
        return std::nullopt;
    return action_for_menu_id(*menu);
}

namespace {

constexpr const char* DEVICE_MENU_NAME = "input-devices";
constexpr const char* UPDATE_ITEM_NAME = "check-for-updates";

// While the updater works, the item leads to the window that shows how far it got.
QString update_item_label() {
    return updater::is_busy(updater::snapshot().status) ? QStringLiteral("查看更新进度...")
                                                        : QStringLiteral("检查更新...");
}

// The device submenu's items, after whatever it held before: the first devices, the chosen
// one wherever it is in the list, and "…" for the rest.
void fill_device_menu(QMenu* submenu,
                      const std::vector<input_device_monitor::InputDevice>& devices) {
    submenu->clear();
    std::optional<std::string> saved = settings::get_input_device();
    QAction* system_default =
        add_item(submenu, QStringLiteral("系统默认"), "input-device:system-default");
    system_default->setCheckable(true);
    system_default->setChecked(!saved);
    submenu->addSeparator();
    const input_device_monitor::InputDevice* chosen =
        saved ? input_device_monitor::find(devices, *saved) : nullptr;
    auto add_device = [&](const input_device_monitor::InputDevice& device) {
        QAction* item =
            add_item(submenu, literal_label(device.label), std::string(DEVICE_PREFIX) + device.id);
        item->setCheckable(true);
        item->setChecked(&device == chosen);
    };
    const std::size_t shown = std::min(devices.size(), MENU_DEVICE_LIMIT);
    for (std::size_t i = 0; i < shown; ++i)
        add_device(devices[i]);
    if (chosen && static_cast<std::size_t>(chosen - devices.data()) >= shown)
        add_device(*chosen);
    if (devices.size() > shown)
        add_item(submenu, QStringLiteral("…"), std::string(MORE_DEVICES_ID));
}

}  // namespace

std::unique_ptr<QMenu> build_menu(const std::vector<input_device_monitor::InputDevice>& devices) {
    auto menu = std::make_unique<QMenu>();
    QAction* version = menu->addAction(QStringLiteral("Sonvik v" SONVIK_VERSION));
    version->setEnabled(false);
    menu->addSeparator();

    QMenu* submenu = menu->addMenu(QStringLiteral("输入设备"));
    submenu->setObjectName(QLatin1String(DEVICE_MENU_NAME));
    fill_device_menu(submenu, devices);

    add_item(menu.get(), update_item_label(), "check-for-updates")
        ->setObjectName(QLatin1String(UPDATE_ITEM_NAME));
    add_item(menu.get(), QStringLiteral("打开设置..."), "settings");
    menu->addSeparator();
    add_item(menu.get(), QStringLiteral("退出 Sonvik"), "quit");
    return menu;
}

QImage decode_icon_rgba() {
    // libpng directly: Qt's image reader would first look through every image-format plugin
    // installed, which costs the start milliseconds for one small built-in picture.
    const QByteArray bytes = QResource(QString::fromLatin1(ICON_RESOURCE)).uncompressedData();
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.constData(),
                                          static_cast<size_t>(bytes.size())))
        die("解码托盘图标 PNG 失败", QString::fromUtf8(png.message));
    png.format = PNG_FORMAT_RGBA;
    QImage frame(static_cast<int>(png.width), static_cast<int>(png.height),
                 QImage::Format_RGBA8888);
    if (frame.isNull()) {
        png_image_free(&png);
        die("读取托盘图标帧失败", QStringLiteral("out of memory"));
    }
    // The stride counts 8-bit components, which are the bytes here.
    if (!png_image_finish_read(&png, nullptr, frame.bits(),
                               static_cast<png_int_32>(frame.bytesPerLine()), nullptr))
        die("读取托盘图标帧失败", QString::fromUtf8(png.message));
    return frame;
}

QImage lightened(const QImage& source) {
    QImage image = source.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < image.height(); ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            uchar* px = row + 4 * x;
            if (px[3] == 0)
                continue;
            for (int c = 0; c < 3; ++c) {
                float v = (255.0f - px[c]) * 0.2f + px[c];
                px[c] = static_cast<uchar>(std::clamp(std::round(v), 0.0f, 255.0f));
            }
        }
    }
    return image;
}

TrayIconController::TrayIconController(const core::Clock& clock)
    // The main loop's first scan brings the devices in, once the first window is up: the
    // scan opens the audio system, which nothing before that window needs.
    : input_devices(input_device_monitor::snapshot().devices),
      last_device_check(clock.now() - std::chrono::milliseconds(800)),
      last_blink(clock.now()),
      clock_(clock) {
    icon_ = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(decode_icon_rgba())));
    icon_->setToolTip(QStringLiteral("Sonvik — 语音输入工具"));
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // The menu also opens on a left click.
                         if (reason == QSystemTrayIcon::Trigger && menu_)
                             menu_->popup(icon_->geometry().center());
                     });
    install_menu();
    icon_->show();
}

TrayIconController::~TrayIconController() = default;

// One menu for the icon's lifetime: the pointer entering the icon opens the menu and asks for
// a refresh at the same moment, and a menu replaced while it opens shows up sized for the
// old one. Only the device submenu, which is closed then, is rebuilt in place, and the update
// item takes the label of the updater's present state.
void TrayIconController::install_menu() {
    if (menu_) {
        if (auto* submenu = menu_->findChild<QMenu*>(QLatin1String(DEVICE_MENU_NAME)))
            fill_device_menu(submenu, input_devices);
        if (auto* update = menu_->findChild<QAction*>(QLatin1String(UPDATE_ITEM_NAME)))
            update->setText(update_item_label());
        return;
    }
    menu_ = build_menu(input_devices);
    // The desktop has no "pointer entered" signal for tray icons; the menu about to open is
    // the moment the device list must be current.
    QObject::connect(menu_.get(), &QMenu::aboutToShow,
                     [] { EVENTS.with([](EventQueues& q) { q.icon_entered.push_back(true); }); });
    icon_->setContextMenu(menu_.get());
}

void TrayIconController::refresh_menu() {
    input_devices = input_device_monitor::force_refresh();
    menu_dirty = false;
    install_menu();
}

bool TrayIconController::refresh_menu_if_dirty() {
    if (!menu_dirty)
        return false;
    menu_dirty = false;
    install_menu();
    return true;
}

void TrayIconController::sync_input_devices_from_monitor(
    const std::vector<input_device_monitor::InputDevice>& devices, bool changed) {
    if (devices != input_devices)
        input_devices = devices;
    if (changed) {
        menu_dirty = true;
        LOG.info("检测到输入设备列表变化，等待安全时机刷新托盘菜单");
    }
}

void TrayIconController::update_recording_blink() {
    if (!recording)
        return;
    Instant now = clock_.now();
    if (now - last_blink < std::chrono::seconds(1))
        return;
    last_blink = now;
    bool was_on = blink_on;
    blink_on = !blink_on;
    if (was_on) {
        apply_default_icon();
    } else {
        icon_->setIcon(QIcon(QPixmap::fromImage(lightened(decode_icon_rgba()))));
    }
}

void TrayIconController::apply_default_icon() {
    icon_->setIcon(QIcon(QPixmap::fromImage(decode_icon_rgba())));
}

}  // namespace sonvik::tray

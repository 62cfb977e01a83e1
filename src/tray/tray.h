#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "core/clock.h"
#include "input_device_monitor/input_device_monitor.h"

class QMenu;
class QSystemTrayIcon;

namespace sonvik::tray {

struct TrayAction {
    enum class Kind {
        SelectSystemDefault,
        TrayHovered,
        OpenSettings,
        CheckForUpdates,
        SelectDevice,
        Quit,
        // The device list's "…": the settings window at its input-device page.
        OpenInputDeviceSettings
    };
    Kind kind;
    std::string device;  // for SelectDevice

    bool operator==(const TrayAction&) const = default;
};

// Raised by other parts (the settings window after a device change) to ask the main loop
// for a full menu rebuild.
inline std::atomic<bool> MENU_REFRESH_REQUESTED{false};

// The tray icon and its menu, owned by the main loop.
class TrayIconController {
public:
    using Instant = core::Clock::Instant;

    explicit TrayIconController(const core::Clock& clock = core::system_clock());
    ~TrayIconController();
    TrayIconController(const TrayIconController&) = delete;
    TrayIconController& operator=(const TrayIconController&) = delete;

    void refresh_menu();
    bool refresh_menu_if_dirty();
    void sync_input_devices_from_monitor(
        const std::vector<input_device_monitor::InputDevice>& devices, bool changed);
    void update_recording_blink();
    void apply_default_icon();

    // The icon's menu; the same object for the controller's lifetime.
    QMenu* menu() const { return menu_.get(); }

    std::vector<input_device_monitor::InputDevice> input_devices;
    bool menu_dirty = false;
    bool recording = false;
    bool blink_on = false;
    Instant last_device_check;
    Instant last_blink;

private:
    void install_menu();

    const core::Clock& clock_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

// At most one action: a pending icon event first, then a pending menu event.
std::optional<TrayAction> poll_menu_event();

// Menu item identifiers to actions; unknown identifiers give none.
std::optional<TrayAction> action_for_menu_id(const std::string& id);

// The most devices the tray's submenu lists; the rest are on the settings page, which the
// submenu's last item "…" opens. A menu taller than the screen hides the real microphone.
inline constexpr std::size_t MENU_DEVICE_LIMIT = 15;

// The menu for a device list; items carry their identifier as QAction data.
std::unique_ptr<QMenu> build_menu(const std::vector<input_device_monitor::InputDevice>& devices);

// The built-in icon among the program's resources: a 44 x 44 RGBA PNG of a microphone.
inline constexpr const char* ICON_RESOURCE = ":/tray/icon.png";

// The built-in 44 x 44 icon as RGBA8 pixels, and its recording variant (each channel 20%
// toward white). The built-in image is part of the program, so failing to decode it is a
// broken invariant that ends the program.
QImage decode_icon_rgba();
QImage lightened(const QImage& image);

}  // namespace sonvik::tray

// The tray icon's menu with a few input devices, and its device list when the server has many
// (two of one description among them, and one whose description turns text around).
#include <QMenu>

#include "gallery/registry.h"
#include "input_device_monitor/input_device_monitor.h"
#include "tray/tray.h"

namespace sonvik::gallery {

namespace {

std::vector<input_device_monitor::InputDevice> many_devices() {
    std::vector<platform::AudioInputDevice> devices = {
        {"alsa_input.pci-0000_00_1f.3.analog-stereo", "内置麦克风"},
        {"alsa_input.usb-0d8c_USB_Audio-00.mono-fallback", "USB Audio Device"},
        {"bluez_input.00_1B_66_0A_21_7C", "USB Audio Device"},
        {"bluez_input.66_1B_00_0A_21_7C", "\u202egnp.evil-mic"},
    };
    for (int i = 1; i <= 40; ++i)
        devices.push_back(
            {"network_source_" + std::to_string(i), "网络麦克风 " + std::to_string(i)});
    return input_device_monitor::entries_of(devices);
}

const Registration reg{
    "tray", [] {
        return std::vector<State>{
            {"menu",
             [] {
                 return static_cast<QWidget*>(
                     tray::build_menu(
                         {{"alsa_input.pci-0000_00_1f.3.analog-stereo", "内置麦克风", "内置麦克风"},
                          {"alsa_input.usb-0d8c_USB_Audio-00.mono-fallback", "USB Audio Device",
                           "USB Audio Device"}})
                         .release());
             },
             {}},
            {"devices-many",
             [] {
                 QMenu* menu = tray::build_menu(many_devices()).release();
                 auto* devices = menu->findChild<QMenu*>("input-devices");
                 // A submenu not yet opened has no size of its own: the one it opens with.
                 devices->resize(devices->sizeHint());
                 return static_cast<QWidget*>(devices);
             },
             {}},
        };
    }};

}  // namespace

}  // namespace sonvik::gallery

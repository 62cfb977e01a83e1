// The tray icon's menu with a few input devices.
#include <QMenu>

#include "gallery/registry.h"
#include "tray/tray.h"

namespace sonvik::gallery {

namespace {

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
        };
    }};

}  // namespace

}  // namespace sonvik::gallery

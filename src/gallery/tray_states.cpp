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
                     tray::build_menu({"内置麦克风", "USB Audio Device"}).release());
             },
             {}},
        };
    }};

}  // namespace

}  // namespace sonvik::gallery

#pragma once

#include <QIcon>

namespace sonvik::ui {

// The application's icon (a microphone on an orange tile) in the sizes a window manager shows
// for a window, the same pictures that the desktop entry's icon theme holds. Decoded anew on
// every call; sizes that cannot be decoded are left out.
QIcon app_icon();

}  // namespace sonvik::ui

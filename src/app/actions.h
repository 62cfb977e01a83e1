#pragma once

#include <vector>

class QApplication;
class QMenu;

namespace sonvik::app {

// Installs the application's actions and key bindings (Ctrl+Q quits from any of our
// windows; Ctrl+W closes the window that handles it) and builds the application menus
// "Sonvik", "File" and "Edit".
void install_actions_and_menus(QApplication& application);

// The application menus, in order, for a window that shows a menu bar.
const std::vector<QMenu*>& application_menus();

}  // namespace sonvik::app

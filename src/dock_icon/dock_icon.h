#pragma once

namespace sonvik::dock_icon {

// Shows or hides the program in the task bar (the Dock of other desktops) and activates it.
void apply_policy(bool hide);
bool hidden();

}  // namespace sonvik::dock_icon

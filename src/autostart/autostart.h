#pragma once

namespace sonvik::autostart {

// Brings the launch-at-login registration in line with the `autostart` setting.
void sync_with_settings();

}  // namespace sonvik::autostart

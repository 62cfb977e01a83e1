#pragma once

#include "core/error.h"

namespace sonvik::autostart {

// Writes or removes the per-user launch-at-login entry; on error it stays as it was.
core::Status set_enabled(bool enabled);

// Brings the launch-at-login registration in line with the `autostart` setting.
void sync_with_settings();

}  // namespace sonvik::autostart

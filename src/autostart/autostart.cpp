#include "autostart/autostart.h"

namespace sonvik::autostart {

// Launch at login is not wired up yet; the registration is left as it is.
void sync_with_settings() {}

}  // namespace sonvik::autostart

#include "permissions/permissions.h"

namespace sonvik::permissions {

// The probes arrive with the recorder and the typing module.
void request_microphone_permission() {}
void request_permissions_on_startup() {}
bool is_microphone_usable() { return false; }
bool is_accessibility_trusted() { return false; }

}  // namespace sonvik::permissions

#include "permissions/permissions.h"

namespace sonvik::permissions {

// The probes arrive with the recorder and the typing module.
void request_permissions_on_startup() {}

}  // namespace sonvik::permissions

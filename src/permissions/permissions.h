#pragma once

namespace sonvik::permissions {

// The start-up permission probe: microphone, a short pause, then input simulation.
void request_permissions_on_startup();

}  // namespace sonvik::permissions

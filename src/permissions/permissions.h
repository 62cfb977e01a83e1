#pragma once

namespace sonvik::permissions {

// A short recording on the system default input device, so that a system which asks for
// microphone access on first capture asks now. Failures are logged at debug level only.
void request_microphone_permission();

// The start-up permission probe: the microphone probe, a short pause, then the creation of
// the keyboard simulator that typing into other programs needs.
void request_permissions_on_startup();

// Whether the system default input device can be opened for capture right now.
bool is_microphone_usable();

// Whether synthetic keyboard input is available: on X11, the XTest extension is present.
bool is_accessibility_trusted();

}  // namespace sonvik::permissions

#pragma once

#include <memory>
#include <stop_token>

namespace sonvik::platform {
class AudioHost;
}

namespace sonvik::permissions {

// A short recording on the system default input device, so that a system which asks for
// microphone access on first capture asks now. Failures are logged at debug level only.
void request_microphone_permission();
void request_microphone_permission(std::shared_ptr<platform::AudioHost> host);

// The start-up permission probe: the microphone probe, a short pause, then the creation of
// the keyboard simulator that typing into other programs needs. A stop requested meanwhile
// (the quit) ends it after the step under way.
void request_permissions_on_startup(std::stop_token stop = {});

// Whether there is a system default input device and its default input format can be read.
bool is_microphone_usable();
bool is_microphone_usable(platform::AudioHost& host);

// Whether synthetic keyboard input is available: the keyboard simulator can be made (on X11,
// the display has the XTest extension).
bool is_accessibility_trusted();

}  // namespace sonvik::permissions

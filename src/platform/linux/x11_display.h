#pragma once

namespace sonvik::platform {

// Whether an X display can be opened now (DISPLAY set and the server answering).
bool x11_display_reachable();

}  // namespace sonvik::platform

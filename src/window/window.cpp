#include "window/window.h"

namespace sonvik::window {

bool is_voice_bar_open() {
    auto state = GlobalWindowState.get();
    return state && state->with([](WindowState& s) { return !s.voice_bar.isNull(); });
}

// The voice bar is not built yet, so there is nothing to refresh.
void refresh_voice_bar_if_recording() {}

}  // namespace sonvik::window

/*
 * Keeps the process-wide desktop in one slot, where NoDesktop answers until another is installed
 * and again after the registered reset installs null.
 */
#include "platform/desktop.h"

#include "core/process_state.h"
#include "platform/installed.h"

namespace sonvik::platform {

namespace {

class NoDesktop final : public Desktop {
public:
    SessionKind session_kind() const override { return SessionKind::X11; }
    std::optional<WindowFrame> active_window_frame() override { return std::nullopt; }
    void set_skip_taskbar(WindowId, bool) override {}
    void set_window_background(WindowId, unsigned) override {}
};

// The slot is built on first call, so code running during static initialisation elsewhere can
// already use it.
InstalledSlot<Desktop, NoDesktop>& installed() {
    static InstalledSlot<Desktop, NoDesktop> slot;
    return slot;
}

const bool RESETS = core::register_reset([] { install_desktop(nullptr); });

}  // namespace

std::shared_ptr<Desktop> desktop() {
    return installed().get();
}

void install_desktop(std::shared_ptr<Desktop> desktop) {
    installed().install(std::move(desktop));
}

}  // namespace sonvik::platform

#include "platform/desktop.h"

#include <mutex>

#include "core/process_state.h"

namespace sonvik::platform {

namespace {

class NoDesktop final : public Desktop {
public:
    SessionKind session_kind() const override { return SessionKind::X11; }
    std::optional<WindowFrame> active_window_frame() override { return std::nullopt; }
    void set_skip_taskbar(WindowId, bool) override {}
    void set_window_background(WindowId, unsigned) override {}
};

struct Installed {
    std::mutex mutex;
    std::shared_ptr<Desktop> desktop = std::make_shared<NoDesktop>();
};

Installed& installed() {
    static Installed instance;
    return instance;
}

const bool RESETS = core::register_reset([] { install_desktop(nullptr); });

}  // namespace

std::shared_ptr<Desktop> desktop() {
    std::lock_guard lock(installed().mutex);
    return installed().desktop;
}

void install_desktop(std::shared_ptr<Desktop> desktop) {
    std::lock_guard lock(installed().mutex);
    installed().desktop = desktop ? std::move(desktop) : std::make_shared<NoDesktop>();
}

}  // namespace sonvik::platform

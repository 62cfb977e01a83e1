#pragma once

#include <optional>

#include "platform/desktop.h"

namespace sonvik::test {

// A desktop of the session kind the test sets, without an active window; hints go nowhere.
class FakeDesktop final : public platform::Desktop {
public:
    platform::SessionKind session = platform::SessionKind::X11;

    platform::SessionKind session_kind() const override { return session; }
    std::optional<platform::WindowFrame> active_window_frame() override { return std::nullopt; }
    void set_skip_taskbar(platform::WindowId, bool) override {}
    void set_window_background(platform::WindowId, unsigned) override {}
};

}  // namespace sonvik::test

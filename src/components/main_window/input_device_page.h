#pragma once

#include <optional>
#include <string>
#include <vector>

#include "components/main_window/page.h"
#include "input_device_state/input_device_state.h"

namespace sonvik::ui {
class Select;
}

namespace sonvik::components::main_window {

// The microphone to record from: "系统默认" first, then every device the monitor knows.
class InputDevicePage : public SectionPage {
public:
    explicit InputDevicePage(PageHost& host);

    // The start of every render, whatever page is shown: follows the monitor's list and the
    // saved device, and builds the select when the page is shown. True when the saved device
    // was no longer listed and has been reset to the system default.
    bool sync_devices(bool page_shown);

    void entered() override { select_built_ = false; }
    // A confirm of the select, with the chosen entry's value.
    void choose(const QString& value);

    const input_device_state::InputDeviceViewState& device_state() const { return device_state_; }

private:
    void ensure_device_select();

    input_device_state::InputDeviceViewState device_state_;
    // What the select was built from; it is rebuilt when either differs.
    std::optional<std::string> device_select_device_;
    std::vector<std::string> known_devices_;
    bool select_built_ = false;
    ui::Select* device_select_;
};

}  // namespace sonvik::components::main_window

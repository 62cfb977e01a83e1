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

// What the window keeps of the input devices, checked at every render whatever page is shown
// (sync_input_devices); the Input device page builds its select from it.
struct InputDeviceSync {
    // The monitor's list and the saved device as the last render found them: a render that
    // finds others takes them and asks for a new select.
    input_device_state::InputDeviceViewState state;
    // The saved device the select was built from.
    std::optional<std::string> select_device;
    bool select_wanted = true;
    // Until the first render has looked, a saved device that is gone by then must be found:
    // the window is often opened long after the device went away.
    bool checked = false;
};

// The start of every render: follows the monitor's list and the saved device. True when the
// saved device was no longer listed and has been reset to the system default.
bool sync_input_devices(InputDeviceSync& sync);

// The microphone to record from: "系统默认" first, then every device the monitor knows.
class InputDevicePage : public SectionPage {
public:
    InputDevicePage(PageHost& host, InputDeviceSync& devices);

    void render() override { ensure_device_select(); }
    void entered() override { devices_.select_wanted = true; }
    // A confirm of the select, with the chosen entry's value.
    void choose(const QString& value);

    const input_device_state::InputDeviceViewState& device_state() const { return devices_.state; }

private:
    void ensure_device_select();

    InputDeviceSync& devices_;
    ui::Select* device_select_;
};

}  // namespace sonvik::components::main_window

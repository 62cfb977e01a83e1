/*
 * Keeps one shared InputDeviceSync in step with the device monitor and the saved setting, and
 * turns it into a select. A sync copies the list and the saved name into the state and raises
 * select_wanted; the page's render rebuilds the select from that state. A confirmed choice goes
 * the other way, into the settings, where the next sync finds it. The sync has to run before the
 * page's render, or the select is built from the older list.
 */
#include "components/main_window/input_device_page.h"

#include <QVBoxLayout>

#include "input_device_monitor/input_device_monitor.h"
#include "logger.h"
#include "settings/settings.h"
#include "tray/tray.h"
#include "ui/select.h"
#include "ui/tokens.h"

namespace sonvik::components::main_window {

namespace {

const logger::Target LOG{"sonvik::components::main_window::index"};

std::string debug_form(const std::optional<std::string>& name) {
    return name ? fmt::format("Some(\"{}\")", *name) : "None";
}

}  // namespace

bool sync_input_devices(InputDeviceSync& sync) {
    const std::optional<std::string> saved = settings::get_input_device();
    const std::vector<input_device_monitor::InputDevice> list =
        input_device_monitor::snapshot().devices;
    // On the first pass an empty list with no saved device equals the default state, so only
    // `checked` makes that pass go on to the reset.
    if (sync.checked && list == sync.state.devices && saved == sync.state.selected)
        return false;
    sync.checked = true;
    const bool reset = input_device_state::reset_to_system_default_if_selected_unavailable();
    // Both are read again because the reset may have changed the saved device; with the old value
    // kept here, the next render would see a difference that is already dealt with.
    sync.state = {input_device_monitor::snapshot().devices, settings::get_input_device()};
    sync.select_wanted = true;
    return reset;
}

InputDevicePage::InputDevicePage(PageHost& host, InputDeviceSync& devices)
    : SectionPage(host), devices_(devices) {
    auto* content = new QWidget();
    auto* column = column_layout(content, ui::rem(0.75));
    device_select_ = new ui::Select("input-device-select", content);
    device_select_->setFrameless(true);
    device_select_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Stays hidden until ensure_device_select has given it items.
    device_select_->hide();
    connect(device_select_, &ui::Select::confirmed, this, &InputDevicePage::choose);
    column->addWidget(device_select_);

    set_body(section_heading("输入设备"), content);
}

void InputDevicePage::ensure_device_select() {
    // A changed list can leave the saved name as it was, so comparing names is not enough and
    // select_wanted covers that case.
    if (!devices_.select_wanted && devices_.state.selected == devices_.select_device)
        return;
    const auto& state = devices_.state;
    std::vector<ui::SelectItem> items;
    for (const auto& option : input_device_state::build_select_options(state.devices))
        items.push_back(
            {QString::fromStdString(*option.label), QString::fromStdString(*option.value)});
    // A choice saved by description (as older settings hold it) shows the device it names.
    int row = 0;
    // Row 0 is the system default, so the device at index 2 of the list is row 3. A saved name
    // that finds no device leaves row 0.
    if (state.selected && !state.selected->empty())
        if (const auto* chosen = input_device_monitor::find(state.devices, *state.selected))
            row = int(chosen - state.devices.data()) + 1;
    device_select_->setItems(items);
    device_select_->setSelected(row);
    device_select_->show();
    devices_.select_device = state.selected;
    devices_.select_wanted = false;
}

void InputDevicePage::choose(const QString& value) {
    std::optional<std::string> requested;
    if (!value.isEmpty())
        requested = value.toStdString();
    const std::optional<std::string> normalized =
        input_device_state::normalize_selected_input_device(requested);
    // Only a named device that normalizes to nothing counts as a fallback. Picking the default
    // entry has an empty value and gives no notification.
    if (requested && !normalized) {
        LOG.info("准备展示通知: selected device unavailable -> fallback default");
        host().show_notification("所选输入设备当前不可用，已切换为系统默认");
    }
    LOG.info("输入设备已切换: {}", debug_form(normalized));
    if (auto saved = update_settings([&](auto& s) { s.audio.input_device = normalized; }); !saved) {
        LOG.error("保存输入设备配置失败: {}", saved.error().chain());
        return;
    }
    // Reached only after the save went through; a failed one returns above and leaves the tray
    // menu alone.
    tray::MENU_REFRESH_REQUESTED = true;
}

}  // namespace sonvik::components::main_window

/*
 * Offers three switches for starting at login, hiding windows from the task bar and muting the
 * speakers while recording. The settings are read once, in the constructor; after that the three
 * bool members hold what the page shows, and render() copies them to the switches. A toggle method
 * flips its member, saves the setting and notifies the host. Starting at login changes its member
 * only once both registration and saving have worked, while the other two keep the new position
 * even if saving fails.
 */
#include "components/main_window/general_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "autostart/autostart.h"
#include "dock_icon/dock_icon.h"
#include "logger.h"
#include "settings/settings.h"
#include "ui/button.h"
#include "ui/switch.h"
#include "ui/tokens.h"

namespace sonvik::components::main_window {

namespace {

const logger::Target LOG{"sonvik::components::main_window::index"};

const QString MUTE_INFO = QStringLiteral(
    "开始录音时会暂时静音系统扬声器，结束录音后自动恢复，减少系统提示音或播放声音被再次录入。");

// The desktop's task bar stands where the setting's name has the Dock.
const QString TASKBAR_INFO =
    QStringLiteral("开启后，Sonvik 的窗口不在任务栏中显示，可从系统托盘图标打开设置。");

// A switch that asks for a position: the handler runs only when it differs from the shown one.
ui::Switch* make_switch(const char* id, QWidget* parent, std::function<bool()> shown,
                        std::function<void()> handler) {
    auto* sw = new ui::Switch(id, parent);
    QObject::connect(sw, &ui::Switch::requested, parent, [shown, handler](bool on) {
        // The handlers flip the state instead of taking a position, so a request for the position
        // already shown would turn the setting the wrong way. shown is a function because the
        // state has to be read at the time of the request.
        if (on != shown())
            handler();
    });
    return sw;
}

QWidget* group(QWidget* row) {
    auto* g = new QWidget();
    column_layout(g, ui::rem(0.5))->addWidget(row);
    return g;
}

}  // namespace

GeneralPage::GeneralPage(PageHost& host) : SectionPage(host) {
    const settings::AppSettings s = settings::load();
    // A setting never stored counts as on for the first two and as off for muting.
    launch_at_login_ = s.autostart.enabled.value_or(true);
    hide_dock_icon_ = s.appearance.hide_dock_icon.value_or(true);
    auto_mute_output_ = s.audio.auto_mute_output_during_recording.value_or(false);

    auto* content = new QWidget();
    auto* column = column_layout(content, ui::rem(1));

    launch_switch_ = make_switch(
        "toggle-launch-at-login", this, [this] { return launch_at_login_; },
        [this] { toggle_launch_at_login(); });
    dock_switch_ = make_switch(
        "toggle-dock-icon", this, [this] { return hide_dock_icon_; },
        [this] { toggle_hide_dock_icon(); });
    mute_switch_ = make_switch(
        "toggle-auto-mute-output", this, [this] { return auto_mute_output_; },
        [this] { toggle_auto_mute_output_during_recording(); });

    column->addWidget(group(spread_row(new ThemedLabel("开机自启动", 0.875, QFont::Medium),
                                       launch_switch_, ui::rem(1))));
    auto* taskbar_label = new ThemedLabel("在任务栏中隐藏窗口", 0.875, QFont::Medium);
    taskbar_label->setToolTip(TASKBAR_INFO);
    dock_switch_->setToolTip(TASKBAR_INFO);
    column->addWidget(group(spread_row(taskbar_label, dock_switch_, ui::rem(1))));

    auto* mute_label = new QWidget();
    auto* mute_row = new QHBoxLayout(mute_label);
    mute_row->setContentsMargins(0, 0, 0, 0);
    mute_row->setSpacing(ui::rem(0.5));
    mute_row->addWidget(new ThemedLabel("录音期间自动静音系统扬声器", 0.875, QFont::Medium));
    // Carries the tooltip and nothing else; no click handler is connected.
    auto* info = new ui::Button("auto-mute-output-info", QString(), ui::Button::Style::Ghost,
                                ui::Icon::Info, mute_label);
    info->setSmall(true);
    info->setToolTip(MUTE_INFO);
    mute_row->addWidget(info, 0, Qt::AlignVCenter);
    column->addWidget(group(spread_row(mute_label, mute_switch_, ui::rem(1))));

    set_body(section_heading("通用"), content);
}

// The members decide, so a switch whose change was refused is set to the old position here.
void GeneralPage::render() {
    launch_switch_->setOn(launch_at_login_);
    dock_switch_->setOn(hide_dock_icon_);
    mute_switch_->setOn(auto_mute_output_);
}

// Registers with the system first, then saves. If registering fails, nothing is saved; if saving
// fails, the registration is set back to the old state. Both failures are logged in full and shown
// to the user in short.
void GeneralPage::toggle_launch_at_login() {
    const bool enabled = !launch_at_login_;
    if (auto registered = autostart::set_enabled(enabled); !registered) {
        LOG.warn("修改开机自启动失败: {}", registered.error().chain());
        host().show_notification(fmt::format("修改开机自启动失败：{}", registered.error().top()));
        return;
    }
    if (auto saved = update_settings([&](auto& s) { s.autostart.enabled = enabled; }); !saved) {
        // Keep the registration in step with what the page still shows.
        (void)autostart::set_enabled(launch_at_login_);
        LOG.error("保存开机自启动设置失败: {}", saved.error().chain());
        host().show_notification(fmt::format("保存开机自启动设置失败：{}", saved.error().top()));
        return;
    }
    // Reached only when both steps have worked. Until then the member keeps the old value, which
    // the step back above relies on.
    launch_at_login_ = enabled;
    host().notify();
}

// The member flips first, and the lambda that saves reads the new value from it.
void GeneralPage::toggle_hide_dock_icon() {
    hide_dock_icon_ = !hide_dock_icon_;
    if (auto saved =
            update_settings([&](auto& s) { s.appearance.hide_dock_icon = hide_dock_icon_; });
        !saved)
        LOG.error("保存 Dock 图标设置失败: {}", saved.error().chain());
    // Applied even when saving failed, so the windows match the switch; the failure is logged and
    // not shown.
    dock_icon::apply_policy(hide_dock_icon_);
    host().notify();
}

// Only stores the choice; nothing is muted here. A failed save is logged, and the switch stays in
// its new position although the stored setting was not updated.
void GeneralPage::toggle_auto_mute_output_during_recording() {
    auto_mute_output_ = !auto_mute_output_;
    if (auto saved = update_settings(
            [&](auto& s) { s.audio.auto_mute_output_during_recording = auto_mute_output_; });
        !saved)
        LOG.error("保存录音自动静音设置失败: {}", saved.error().chain());
    host().notify();
}

}  // namespace sonvik::components::main_window

#pragma once

#include "components/main_window/page.h"

namespace sonvik::ui {
class Switch;
}

namespace sonvik::components::main_window {

// Launch at login, the task-bar entry, muting the speakers while recording.
class GeneralPage : public SectionPage {
public:
    explicit GeneralPage(PageHost& host);

    void render() override;

    void toggle_launch_at_login();
    void toggle_hide_dock_icon();
    void toggle_auto_mute_output_during_recording();

private:
    // What the switches show; read from the settings once, then changed only here.
    bool launch_at_login_;
    bool hide_dock_icon_;
    bool auto_mute_output_;
    ui::Switch* launch_switch_;
    ui::Switch* dock_switch_;
    ui::Switch* mute_switch_;
};

}  // namespace sonvik::components::main_window

#pragma once

#include <QString>

#include "components/main_window/page.h"
#include "updater/updater.h"

namespace sonvik::ui {
class Button;
class Switch;
}  // namespace sonvik::ui

namespace sonvik::components::main_window {

struct CheckButtonState {
    QString label;
    bool enabled;
    bool operator==(const CheckButtonState&) const = default;
};
// The check button follows the updater: busy while it checks, downloads or installs.
CheckButtonState check_button_for(const updater::UpdateStatus& status);

// Version and the self-updater's controls. Keeps no state: every render reads the updater.
class AboutPage : public SectionPage {
public:
    explicit AboutPage(PageHost& host);

    void render() override;
    void toggle_auto_check_updates();

private:
    void check_for_updates();

    QLabel* version_;
    ui::Switch* auto_check_switch_;
    ui::Button* check_button_;
};

}  // namespace sonvik::components::main_window

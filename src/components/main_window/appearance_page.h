#pragma once

#include <string>
#include <vector>

#include "components/main_window/page.h"
#include "components/main_window/theme_families.h"

namespace sonvik::ui {
class Select;
class Switch;
}  // namespace sonvik::ui

namespace sonvik::components::main_window {

// The loaded themes as the family rules see them, in the registry's order.
std::vector<ThemeEntry> available_themes();
std::vector<ThemeFamilyOption> available_theme_names();

// The theme family and the dark mode, applied to every window at once.
class AppearancePage : public SectionPage {
public:
    explicit AppearancePage(PageHost& host);

    void render() override;

    void toggle_theme_mode(bool dark);
    void apply_theme_choice(const std::string& name);
    const std::string& theme_name() const { return theme_name_; }

private:
    void on_family_confirmed(const QString& label);
    void refresh_select();

    std::string theme_name_;
    std::vector<ThemeFamilyOption> theme_families_;
    // False once a choice was applied here or the themes changed: the next render refills it.
    bool select_current_ = false;
    ui::Select* theme_select_;
    ui::Switch* mode_switch_;
};

}  // namespace sonvik::components::main_window

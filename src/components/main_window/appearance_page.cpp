/*
 * Lets the user choose a theme family and switch between its light and dark theme. Both controls
 * come down to one theme name: the drop-down keeps the mode and changes the family, the switch
 * keeps the family and changes the mode. Either name goes to apply_theme_choice(), which applies
 * it, saves it and marks the drop-down as stale. render() calls refresh_select() first, because
 * the switch's state is worked out from the name and families stored there.
 */
#include "components/main_window/appearance_page.h"

#include <QHBoxLayout>

#include <fmt/format.h>
#include <QVBoxLayout>

#include "settings/settings.h"
#include "themes/themes.h"
#include "ui/select.h"
#include "ui/switch.h"
#include "ui/theme.h"
#include "ui/tokens.h"

namespace sonvik::components::main_window {

namespace {

bool dark_mode() {
    return ui::GlobalTheme::global().mode() == ui::ThemeMode::Dark;
}

std::string active_theme_name() {
    return ui::GlobalTheme::global().active().name;
}

}  // namespace

std::vector<ThemeEntry> available_themes() {
    std::vector<ThemeEntry> themes;
    for (const ui::ThemeConfig* t : ui::ThemeRegistry::global().themes())
        themes.push_back({t->name, t->mode == ui::ThemeMode::Dark, t->is_default});
    return themes;
}

std::vector<ThemeFamilyOption> available_theme_names() {
    return theme_families(available_themes());
}

// The saved name is only a starting value: select_current_ is still false, so the first render
// replaces it with the name of the active theme.
AppearancePage::AppearancePage(PageHost& host)
    : SectionPage(host), theme_name_(settings::get_theme_name()) {
    auto* content = new QWidget();
    auto* column = column_layout(content, ui::rem(1));

    theme_select_ = new ui::Select("theme-select", this);
    theme_select_->setFrameless(true);
    theme_select_->setFixedWidth(240);
    connect(theme_select_, &ui::Select::confirmed, this, &AppearancePage::on_family_confirmed);
    column->addWidget(
        spread_row(new ThemedLabel("主题", 0.875, QFont::Medium), theme_select_, ui::rem(1)));

    mode_switch_ = new ui::Switch("toggle-theme-mode", this);
    connect(mode_switch_, &ui::Switch::requested, this, &AppearancePage::toggle_theme_mode);
    column->addWidget(
        spread_row(new ThemedLabel("深色模式", 0.875, QFont::Medium), mode_switch_, ui::rem(1)));

    set_body(section_heading("外观"), content);
}

void AppearancePage::refresh_select() {
    std::vector<ThemeFamilyOption> families = available_theme_names();
    const std::string current = active_theme_name();
    // Left alone while nothing changed, so a render never resets an open drop-down.
    if (select_current_ && current == theme_name_ && families == theme_families_)
        return;

    std::vector<ui::SelectItem> items;
    for (const ThemeFamilyOption& f : families) {
        const QString label = QString::fromStdString(f.label);
        // Text and value are both the family label, since on_family_confirmed() looks the value up
        // among the labels.
        items.push_back({label, label});
    }
    theme_select_->setItems(items);
    theme_select_->setSelected(family_index(families, theme_family_label(current)));
    theme_name_ = current;
    theme_families_ = std::move(families);
    select_current_ = true;
}

void AppearancePage::render() {
    refresh_select();
    mode_switch_->setOn(dark_mode());
    const std::string label = theme_family_label(theme_name_);
    auto index = family_index(theme_families_, label);
    const ThemeFamilyOption* family = index ? &theme_families_[size_t(*index)] : nullptr;
    // A family with only a light theme gives a disabled switch marked "Light only". With both
    // themes, or when the family is not found, the switch stays enabled and its label is empty.
    bool enabled = true;
    QString switch_label;
    if (family && family->light_theme && !family->dark_theme) {
        enabled = false;
        switch_label = "Light only";
    } else if (family && family->dark_theme && !family->light_theme) {
        enabled = false;
        switch_label = "Dark only";
    }
    mode_switch_->setEnabled(enabled);
    mode_switch_->setLabel(switch_label);
}

void AppearancePage::on_family_confirmed(const QString& value) {
    // Searches the list the drop-down was last filled from, so the value is matched against what
    // the user saw.
    auto index = family_index(theme_families_, value.toStdString());
    if (!index)
        return;
    auto name = theme_families_[size_t(*index)].theme_name_for_mode(dark_mode());
    if (name && *name != theme_name_)
        apply_theme_choice(*name);
}

void AppearancePage::toggle_theme_mode(bool dark) {
    auto families = available_theme_names();
    auto index = family_index(families, theme_family_label(theme_name_));
    if (!index)
        return;
    auto name = families[size_t(*index)].theme_name_for_mode(dark);
    if (!name || *name == theme_name_)
        return;
    apply_theme_choice(*name);
}

void AppearancePage::apply_theme_choice(const std::string& name) {
    // Applied before it is saved, so a name that cannot be applied never reaches the settings.
    if (!themes::apply_theme_by_name(name)) {
        host().show_notification(fmt::format("应用主题失败：{}", name));
        return;
    }
    // When saving fails the theme stays applied; theme_name_ keeps the old name until
    // refresh_select() reads the active one.
    if (auto saved = settings::set_theme_name(name); !saved)
        host().show_notification(fmt::format("保存主题设置失败：{}", saved.error().top()));
    else
        theme_name_ = name;
    theme_families_ = available_theme_names();
    // The name and the families were just updated here, so refresh_select() could find no
    // difference and would keep the old selection without this flag.
    select_current_ = false;
    host().notify();
}

}  // namespace sonvik::components::main_window

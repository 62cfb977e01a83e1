/*
 * Turns a theme name into the globally applied theme, and does so again after each load of the
 * theme folder. The folder overload of load_theme only registers apply_saved_theme with the
 * registry, so control comes back through that callback. From there the name passes from the
 * settings through normalisation and the registry lookup to the global theme.
 */
#include "themes/themes.h"

#include <string_view>

#include "logger.h"
#include "resource_path.h"
#include "settings/settings.h"
#include "ui/theme.h"

namespace sonvik::themes {

namespace {

const logger::Target LOG{"sonvik::app"};

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    // Text of blanks alone ends here; substr with npos as its start would throw.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string normalize_theme_name(const std::string& name) {
    const std::string_view trimmed = trim_blanks(name);
    if (trimmed == "Default Light" || trimmed == "Default Local Light")
        return std::string(ui::BASE_LIGHT_NAME);
    if (trimmed == "Default Dark" || trimmed == "Default Local Dark")
        return std::string(ui::BASE_DARK_NAME);
    return name;
}

bool apply_theme_by_name(const std::string& name) {
    const std::string normalized = normalize_theme_name(name);
    const ui::ThemeConfig* theme = ui::ThemeRegistry::global().find(normalized);
    if (!theme) {
        LOG.warn("未找到主题：{}", normalized);
        return false;
    }
    ui::GlobalTheme::global().apply(*theme);
    return true;
}

void apply_saved_theme() {
    const std::string name = settings::get_theme_name();
    const std::string normalized = normalize_theme_name(name);
    // Writing only on a difference keeps an ordinary reload from touching the settings.
    if (normalized != name)
        (void)settings::set_theme_name(normalized);
    // The fallback is applied but not saved, so the user's choice takes effect again once a later
    // load brings that theme.
    if (!apply_theme_by_name(normalized))
        apply_theme_by_name(DEFAULT_THEME_NAME);
}

void load_theme() {
    load_theme(resource_path::resource_root() / "themes");
}

void load_theme(const std::filesystem::path& themes_dir) {
    ui::ThemeRegistry::global().watch_dir(themes_dir, apply_saved_theme);
}

}  // namespace sonvik::themes

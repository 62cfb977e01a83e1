/*
 * Groups single themes into light and dark pairs by the label left once the mode suffix is cut
 * from their names. theme_families() walks the themes once, filling one slot of the matching
 * family per theme, then sorts the result. family_index() searches such a list by exact,
 * case-sensitive label.
 */
#include "components/main_window/theme_families.h"

#include <algorithm>

#include <QString>

namespace sonvik::components::main_window {

namespace {

// Changes the view only on a match; without one the text stays whole.
bool strip_suffix(std::string_view& text, std::string_view suffix) {
    if (!text.ends_with(suffix))
        return false;
    text.remove_suffix(suffix.size());
    return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string lowered(const std::string& text) {
    return QString::fromStdString(text).toLower().toStdString();
}

}  // namespace

std::optional<std::string> ThemeFamilyOption::theme_name_for_mode(bool dark) const {
    const auto& wanted = dark ? dark_theme : light_theme;
    // Falls back to the other slot, so the result is empty only when the family has neither theme.
    return wanted ? wanted : (dark ? light_theme : dark_theme);
}

std::string theme_family_label(std::string_view name) {
    // At most one mode suffix goes, and it must go before " Local": "Foo Local Dark" becomes
    // "Foo", but "Foo Dark Local" becomes "Foo Dark".
    if (!strip_suffix(name, " Light"))
        strip_suffix(name, " Dark");
    strip_suffix(name, " Local");
    return std::string(name);
}

std::vector<ThemeFamilyOption> theme_families(const std::vector<ThemeEntry>& themes) {
    std::vector<ThemeFamilyOption> families;
    for (const ThemeEntry& theme : themes) {
        if (theme.is_default)
            continue;
        std::string label = theme_family_label(theme.name);
        auto family = std::ranges::find(families, label, &ThemeFamilyOption::label);
        if (family == families.end()) {
            families.push_back({label, std::nullopt, std::nullopt});
            // push_back may reallocate and leave the old iterator dangling, so it is taken again.
            family = families.end() - 1;
        }
        (theme.dark ? family->dark_theme : family->light_theme) = theme.name;
    }
    struct Key {
        bool ours;
        std::string lower;
    };
    auto key = [](const ThemeFamilyOption& f) {
        return Key{ascii_iequals(f.label, "Sonvik"), lowered(f.label)};
    };
    // Stable, so labels that differ only in case keep the order in which their families were first
    // met.
    std::ranges::stable_sort(families, [&](const ThemeFamilyOption& a, const ThemeFamilyOption& b) {
        Key ka = key(a), kb = key(b);
        if (ka.ours != kb.ours)
            return ka.ours;
        return ka.lower < kb.lower;
    });
    return families;
}

std::optional<int> family_index(const std::vector<ThemeFamilyOption>& families,
                                std::string_view label) {
    auto it = std::ranges::find(families, label, &ThemeFamilyOption::label);
    if (it == families.end())
        return std::nullopt;
    return int(it - families.begin());
}

}  // namespace sonvik::components::main_window

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Themes come in pairs whose names differ only in a final " Light" or " Dark"; the
// appearance page offers such pairs as one family with a dark-mode switch.
namespace sonvik::components::main_window {

// What the family rules need of one loaded theme.
struct ThemeEntry {
    std::string name;
    bool dark = false;
    bool is_default = false;  // the UI kit's own built-in themes
};

struct ThemeFamilyOption {
    std::string label;
    std::optional<std::string> light_theme;
    std::optional<std::string> dark_theme;

    // The family's theme for the mode, else its other one.
    std::optional<std::string> theme_name_for_mode(bool dark) const;

    bool operator==(const ThemeFamilyOption&) const = default;
};

// The name without its mode suffix, and without a " Local" just before it.
std::string theme_family_label(std::string_view name);

// Families of the given themes (in the registry's order), the kit's defaults left out; our
// own family first, the rest by lower-cased label. A later theme of the same family and
// mode replaces an earlier one.
std::vector<ThemeFamilyOption> theme_families(const std::vector<ThemeEntry>& themes);

// Position of the first family with that label.
std::optional<int> family_index(const std::vector<ThemeFamilyOption>& families,
                                std::string_view label);

}  // namespace sonvik::components::main_window

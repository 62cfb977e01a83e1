#pragma once

#include <filesystem>
#include <string>

namespace sonvik::themes {

// The theme a fresh install starts with.
inline constexpr const char* DEFAULT_THEME_NAME = "Sonvik Light";

// Loads the theme sets under <resource root>/themes once the start-up has returned, keeps
// watching them, and after every load applies the saved theme (the default when that one is
// missing).
void load_theme();
// The same for the theme sets in that folder.
void load_theme(const std::filesystem::path& themes_dir);

// Applies the loaded theme of that name (after normalize_theme_name) and repaints every
// window; false, with a warning, when there is none.
bool apply_theme_by_name(const std::string& name);

// Maps the names older versions saved for the built-in themes to today's; any other name
// comes back as it was, blanks and all.
std::string normalize_theme_name(const std::string& name);

// The on-load step: normalises the saved name (saving it when it changed) and applies it,
// falling back to the default theme.
void apply_saved_theme();

}  // namespace sonvik::themes

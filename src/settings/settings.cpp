// Placeholder until the settings file lifecycle lands.
#include "settings/settings.h"

#include "resource_path.h"

namespace sonvik::settings {

HotkeySettings HotkeySettings::default_binding() {
    HotkeySettings s;
    s.modifiers = {"shift", "alt"};
    // Assigning a literal here trips a false -Wrestrict in GCC 12.
    s.key = std::string("r");
    return s;
}

std::filesystem::path config_path() { return resource_path::app_data_dir() / "config.json"; }
void ensure_config_exists() {}
void create_default_config(const std::filesystem::path&) {}
AppSettings load() { return {}; }
core::Status save(const AppSettings&) { return {}; }
AppSettings normalize_hotkey_settings(AppSettings settings) { return settings; }
core::Result<std::string> get_backend_url() { return SONVIK_PRODUCTION_BACKEND_URL; }
std::optional<std::string> get_api_key() { return std::nullopt; }
std::string get_polish_mode() { return "backend"; }
std::string get_theme_name() { return "Sonvik Light"; }
core::Status set_theme_name(std::string) { return {}; }
std::optional<std::string> get_input_device() { return std::nullopt; }
void reset_input_device() {}

}  // namespace sonvik::settings

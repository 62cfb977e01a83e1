#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "settings/document.h"

namespace sonvik::settings {

// <app data dir>/config.json
std::filesystem::path config_path();

// File lifecycle. None of these but save() reports failures; they log them.
void ensure_config_exists();
void create_default_config(const std::filesystem::path& path);
AppSettings load();
// Starts reading the stored key in the background, so that the loads of start-up and of the
// first dictation do not wait for the keychain.
void prefetch_stored_key();
// Writes the whole document; the key goes to the keychain, the file holds null instead. A
// document without a key removes the stored one only when it was loaded with a key (the
// user cleared it) or built fresh; never when the keychain could not be read at load time.
core::Status save(const AppSettings& settings);
AppSettings normalize_hotkey_settings(AppSettings settings);

// Accessors: each loads the document anew and applies the environment overrides.
core::Result<std::string> get_backend_url();
std::optional<std::string> get_api_key();
std::string get_polish_mode();
std::string get_theme_name();
core::Status set_theme_name(std::string name);
std::optional<std::string> get_input_device();
void reset_input_device();

}  // namespace sonvik::settings

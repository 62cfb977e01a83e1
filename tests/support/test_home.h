#pragma once

#include <filesystem>
#include <string>

namespace sonvik::test {

// Puts back the variables the last test set, points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and TMPDIR at a new empty folder and clears the variables that change the
// program's behaviour (backend overrides, Gemini key, log filter, a Wayland session). Runs
// before every test.
void reset_home();

// The current test's home folder.
const std::filesystem::path& home();

// Writes `text` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
// The whole file, or an empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Sets or (with nullptr) unsets an environment variable for the rest of the test; the next
// test's reset_home() puts back what it held before.
void set_env(const char* name, const char* value);

}  // namespace sonvik::test

#include "support/test_home.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace sonvik::test {

namespace fs = std::filesystem;

namespace {
fs::path current_home;

// Every home of this process lives in one folder, removed when the process ends, whether its
// tests passed or not. Children forked by a test share it and leave it to the parent.
struct BaseDir {
    fs::path path;
    pid_t owner;
    ~BaseDir() {
        std::error_code ignored;
        if (::getpid() == owner)
            fs::remove_all(path, ignored);
    }
};

fs::path base_dir() {
    static const BaseDir base = [] {
        const char* tmp = std::getenv("TMPDIR");
        fs::path root = tmp && *tmp ? fs::path(tmp) : fs::temp_directory_path();
        std::string pattern = (root / "sonvik-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        return BaseDir{fs::path(pattern), ::getpid()};
    }();
    return base.path;
}
}  // namespace

// What each variable a test changed held before the test, so the next test starts from the
// environment the process started with.
std::map<std::string, std::optional<std::string>>& changed_variables() {
    static std::map<std::string, std::optional<std::string>> changed;
    return changed;
}

void restore_environment() {
    for (const auto& [name, value] : changed_variables()) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    changed_variables().clear();
}

void reset_home() {
    restore_environment();
    static int counter = 0;
    current_home = base_dir() / ("home" + std::to_string(counter++));
    fs::create_directories(current_home / "tmp");
    set_env("HOME", current_home.c_str());
    set_env("XDG_DATA_HOME", (current_home / ".local/share").c_str());
    set_env("XDG_CONFIG_HOME", (current_home / ".config").c_str());
    set_env("XDG_CACHE_HOME", (current_home / ".cache").c_str());
    set_env("TMPDIR", (current_home / "tmp").c_str());
    for (const char* name :
         {"SONVIK_BACKEND_URL", "SONVIK_API_ENV", "SONVIK_STAGING_BACKEND_URL", "GEMINI_API_KEY",
          "SPDLOG_LEVEL", "XDG_SESSION_TYPE", "WAYLAND_DISPLAY"})
        set_env(name, nullptr);
}

const fs::path& home() {
    return current_home;
}

void write_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void set_env(const char* name, const char* value) {
    if (!changed_variables().contains(name)) {
        const char* before = std::getenv(name);
        changed_variables()[name] = before ? std::optional<std::string>(before) : std::nullopt;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

}  // namespace sonvik::test

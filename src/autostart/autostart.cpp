#include "autostart/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace sonvik::autostart {

namespace {

namespace fs = std::filesystem;

core::Result<fs::path> entry_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    fs::path dir;
    if (config && *config)
        dir = config;
    else if (home && *home)
        dir = fs::path(home) / ".config";
    else
        return core::fail("无法定位用户主目录");
    return dir / "autostart" / "Sonvik.desktop";
}

}  // namespace

// A plain desktop entry until the launch-at-login module lands.
core::Status set_enabled(bool enabled) {
    auto path = entry_path();
    if (!path) return std::unexpected(std::move(path.error()).context(enabled ? "启用开机自启动失败" : "禁用开机自启动失败"));
    std::error_code ec;
    if (!enabled) {
        fs::remove(*path, ec);
        if (ec) return std::unexpected(core::Error(ec.message()).context("禁用开机自启动失败"));
        return {};
    }
    fs::create_directories(path->parent_path(), ec);
    std::ofstream out(*path, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=Sonvik\nExec="
        << fs::read_symlink("/proc/self/exe", ec).string() << "\n";
    if (!out.flush()) return std::unexpected(core::Error("无法写入文件").context("启用开机自启动失败"));
    return {};
}

// Launch at login is not wired up yet; the registration is left as it is.
void sync_with_settings() {}

}  // namespace sonvik::autostart

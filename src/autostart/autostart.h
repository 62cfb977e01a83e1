#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sonvik::autostart {

inline constexpr std::string_view APP_NAME = "Sonvik";

// Launch at login for the running program: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/Sonvik.desktop) whose presence is the enabled state.
struct Launcher {
    std::string app_name;
    std::string app_path;  // absolute path of the executable to start
    std::vector<std::string> args;
};

// The launcher for the running executable. Errors: "无法定位当前可执行文件",
// "构建开机自启动配置失败".
core::Result<Launcher> build_launcher();
// The same for a given executable path (the part that does not ask the system).
core::Result<Launcher> launcher_for(const std::filesystem::path& executable);

// The autostart folder; fails when neither XDG_CONFIG_HOME nor a home folder is known.
core::Result<std::filesystem::path> autostart_dir();
// The text of the entry: the Exec line quotes the path and the arguments, so that no blank,
// quote, dollar, backquote, backslash or percent sign in them is read as anything else.
std::string desktop_entry(const Launcher& launcher);

core::Result<bool> is_enabled(const Launcher& launcher);
// Writes the entry (replacing one that is there) in one step: a reader never sees a part.
// A symbolic link in its place is replaced, never written through; the entry is mode 0644.
core::Status enable(const Launcher& launcher);
// Removes the entry; one that is not there is no error.
core::Status disable(const Launcher& launcher);

// Registers or unregisters the running program. Errors carry "启用开机自启动失败" or
// "禁用开机自启动失败"; a launcher that cannot be built gives its own error.
core::Status set_enabled(bool enabled);

// What the start-up sync does, given the wish and the current state (nullopt: it could not
// be read): true to enable, false to disable, nullopt to leave it.
std::optional<bool> sync_action(bool desired, std::optional<bool> current);

// Brings the registration in line with `autostart.enabled` (absent: on); failures are
// logged.
void sync_with_settings();

}  // namespace sonvik::autostart

#include "autostart/autostart.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/atomic_file.h"
#include "core/text.h"
#include "logger.h"
#include "resource_path.h"
#include "settings/settings.h"

namespace sonvik::autostart {

namespace fs = std::filesystem;

namespace {

const logger::Target LOG{"sonvik::autostart"};

std::optional<fs::path> config_home() {
    // XDG asks to ignore a relative XDG_CONFIG_HOME.
    if (auto xdg = text::env("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
        return fs::path(*xdg);
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".config";
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return fs::path(pw->pw_dir) / ".config";
    return std::nullopt;
}

core::Result<fs::path> entry_path(const Launcher& launcher) {
    auto dir = autostart_dir();
    if (!dir)
        return dir;
    return *dir / (launcher.app_name + ".desktop");
}

// One Exec argument in double quotes. Inside them a backslash escapes the quote, the
// backquote, the dollar and itself; the Exec value as a whole is then a desktop-entry string,
// whose own escapes double every backslash once more. Percent signs are field codes unless
// doubled.
std::string exec_argument(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';

    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            case '%':
                value += "%%";
                break;
            default:
                value += c;
        }
    }
    return value;
}

// Tab, line feed and carriage return have escapes in a desktop-entry string; no other
// control character may appear in one.
bool has_unwritable_control(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F)
            return true;
    }
    return false;
}

}  // namespace

core::Result<Launcher> launcher_for(const fs::path& executable) {
    if (executable.empty() || !executable.is_absolute())
        return core::fail(
            core::Error("可执行文件路径不是绝对路径").context("无法定位当前可执行文件"));
    // A desktop entry is UTF-8 text: a path that is not cannot be written into one without
    // naming some other file.
    if (!text::is_valid_utf8(executable.native()))
        return core::fail(
            core::Error("可执行文件路径不是有效的 UTF-8").context("构建开机自启动配置失败"));
    if (has_unwritable_control(executable.native()))
        return core::fail(
            core::Error("可执行文件路径含有控制字符").context("构建开机自启动配置失败"));
    return Launcher{std::string(APP_NAME), executable.native(), {}};
}

core::Result<Launcher> build_launcher() {
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return core::fail(core::Error(ec.message()).context("无法定位当前可执行文件"));
    return launcher_for(executable);
}

core::Result<fs::path> autostart_dir() {
    std::optional<fs::path> home = config_home();
    if (!home)
        return core::fail("无法确定用户主目录");
    return *home / "autostart";
}

std::string desktop_entry(const Launcher& launcher) {
    std::string exec = exec_argument(launcher.app_path);
    for (const std::string& arg : launcher.args) {
        exec += ' ';
        exec += exec_argument(arg);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           launcher.app_name +
           "\n"
           "Exec=" +
           exec + "\n";
}

core::Result<bool> is_enabled(const Launcher& launcher) {
    auto path = entry_path(launcher);
    if (!path)
        return core::failed(path);
    std::error_code ec;
    bool present = fs::exists(*path, ec);
    if (ec)
        return core::fail("无法读取 {}: {}", path->string(), ec.message());
    return present;
}

core::Status enable(const Launcher& launcher) {
    auto path = entry_path(launcher);
    if (!path)
        return core::failed(path);
    // Whoever may write into the folder decides what runs at the next login: a folder made
    // here (~/.config itself, when missing) is the user's alone, whatever the umask.
    std::error_code ec = resource_path::create_private_dirs(path->parent_path());
    if (ec)
        return core::fail("无法创建目录 {}: {}", path->parent_path().string(), ec.message());

    // Read by the session, whatever the umask.
    return core::context(core::replace_file(*path, desktop_entry(launcher), 0644),
                         fmt::format("无法写入 {}", path->string()));
}

core::Status disable(const Launcher& launcher) {
    auto path = entry_path(launcher);
    if (!path)
        return core::failed(path);
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec)
        return core::fail("无法删除 {}: {}", path->string(), ec.message());
    return {};
}

core::Status set_enabled(bool enabled) {
    auto launcher = build_launcher();
    if (!launcher)
        return core::failed(launcher);
    core::Status done = enabled ? enable(*launcher) : disable(*launcher);
    return core::context(std::move(done), enabled ? "启用开机自启动失败" : "禁用开机自启动失败");
}

std::optional<bool> sync_action(bool desired, std::optional<bool> current) {
    // Enabling rewrites the entry at every start, so a program that moved is registered
    // under its new path.
    if (desired)
        return true;
    if (current.value_or(true))
        return false;
    return std::nullopt;
}

void sync_with_settings() {
    bool desired = settings::load().autostart.enabled.value_or(true);
    std::optional<bool> current;
    if (auto launcher = build_launcher())
        if (auto enabled = is_enabled(*launcher))
            current = *enabled;
    std::optional<bool> action = sync_action(desired, current);
    if (!action)
        return;
    if (core::Status done = set_enabled(*action); !done)
        LOG.warn("同步开机自启动失败（期望={}）: {}", desired ? "启用" : "禁用", done.error());
}

}  // namespace sonvik::autostart

/*
 * Finds folders from the environment, the user database and the running program's own path, and
 * makes files and folders without access for others. The lookups create nothing and report no
 * error: when one source is missing they move on to the next, ending at the working directory or
 * ".". The two creating functions return the system's error code instead, empty on success. No
 * state is kept between calls, so a changed environment or working directory shows in the next
 * result.
 */
#include "resource_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace sonvik::resource_path {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
    // An empty HOME counts as unset, otherwise the paths built on it would be relative.
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home);
    // The passwd entry lives in storage that a later getpwuid call may overwrite, so its folder is
    // copied into a path at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return fs::path(pw->pw_dir);
    return std::nullopt;
}

}  // namespace

fs::path app_data_dir() {
    // XDG asks to ignore a relative XDG_DATA_HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "sonvik";
    if (auto home = home_dir())
        return *home / ".local" / "share" / "sonvik";
    return ".";
}

fs::path fallback_root() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

fs::path resource_root_for(const fs::path& executable) {
    fs::path parent = executable.parent_path();
    if (parent.empty())
        return fallback_root();
    // Invalid UTF-8 in the path must not hide the bundle marker, so look at the raw bytes.
    if (parent.native().find(".app/Contents/MacOS") != std::string::npos) {
        // For /opt/X.app/Contents/MacOS/sonvik, `parent` ends in MacOS and this is
        // /opt/X.app/Contents.
        fs::path contents = parent.parent_path();
        std::error_code ec;
        if (contents.empty() || !fs::exists(contents, ec))
            return fallback_root();
        return contents / "Resources";
    }
    // Installed as Linux programs are (<prefix>/bin/sonvik, <prefix>/share/sonvik/themes), and
    // so is the build tree's program (build/src/sonvik, build/share/sonvik): wherever it is
    // started from, the themes are those that came with it.
    const fs::path shared = parent.parent_path() / "share" / "sonvik";
    std::error_code ec;
    if (fs::is_directory(shared / "themes", ec))
        return shared;
    return fallback_root();
}

fs::path resource_root() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fallback_root();
    return resource_root_for(exe);
}

std::error_code make_private_file(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return std::error_code(errno, std::generic_category());
    std::error_code result;
    struct stat st {};
    // Checking and changing the mode through the descriptor keeps both on the same file even if
    // the name is replaced meanwhile. A mode of 0644 becomes 0644 & 0700 = 0600.
    if (::fstat(fd, &st) != 0)
        result = std::error_code(errno, std::generic_category());
    else if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
             ::fchmod(fd, st.st_mode & 0700) != 0)
        result = std::error_code(errno, std::generic_category());
    ::close(fd);
    return result;
}

std::error_code create_private_dirs(const fs::path& dir) {
    if (dir.empty())
        return {};
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return std::error_code(errno, std::generic_category());
    }
    // mkdir also reports EEXIST for a plain file of that name, which the loop lets pass, so the
    // end result is checked here.
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace sonvik::resource_path

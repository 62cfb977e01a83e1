/*
 * Fills a temporary sibling and renames it over the target, and clears away siblings that
 * interrupted runs left behind. Both jobs take the name's start from one helper, so creation and
 * recognition must change together. The byte overload passes a writing callback to the other
 * overload, which does the file work. Cleanup cannot tell an abandoned sibling from one still
 * being filled, so it must not overlap a replacement of the same path.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/unique_fd.h"

namespace sonvik::core {

namespace fs = std::filesystem;

namespace {

std::string temp_prefix(const fs::path& path) {
    // Appended rather than "." + name: GCC 12 warns of an overlap that cannot happen when a
    // literal is put before a temporary string (-Wrestrict, at -O3).
    std::string prefix = ".";
    prefix += path.filename().string();
    prefix += '.';
    return prefix;
}

fs::path folder_of(const fs::path& path) {
    // A bare file name has an empty parent, which cannot be opened as a folder.
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// A new file of `path` as mkostemp names it: the prefix and six letters or digits.
bool is_temp_name(const std::string& name, const std::string& prefix) {
    // For "a.txt" the prefix is ".a.txt.", 7 characters, so only names of 13 pass.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c); });
}

}  // namespace

Status replace_file(const fs::path& path, mode_t mode, const std::function<Status(int fd)>& fill) {
    // Staying in the target's folder keeps the rename within one file system; mkostemp overwrites
    // the X's in this string.
    std::string name = (path.parent_path() / (temp_prefix(path) + "XXXXXX")).string();
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid())
        return fail(os_error("cannot create temporary file"));
    struct Temp {
        const std::string& name;
        bool renamed = false;
        ~Temp() {
            if (!renamed)
                ::unlink(name.c_str());
        }
    } temp{name};
    if (::fchmod(fd.get(), mode) != 0)
        return fail(os_error("cannot set the mode of temporary file"));
    if (auto filled = fill(fd.get()); !filled)
        return filled;
    // Flushed before the rename, or a crash could leave the new name on incomplete data.
    if (::fsync(fd.get()) != 0)
        return fail(os_error("cannot flush temporary file"));
    if (!fd.close())
        return fail(os_error("cannot close temporary file"));
    if (::rename(name.c_str(), path.c_str()) != 0)
        return fail(os_error("cannot rename temporary file"));
    // The temporary name is gone now, so the destructor must not unlink it.
    temp.renamed = true;
    // A failure here leaves a complete file under the name either way.
    UniqueFd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        ::fsync(folder.get());
    return {};
}

Status replace_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    return replace_file(path, mode, [bytes](int fd) -> Status {
        if (!write_all(fd, bytes.data(), bytes.size()))
            return fail(os_error("cannot write temporary file"));
        return {};
    });
}

std::vector<fs::path> remove_stale_temp_files(const fs::path& path) {
    const std::string prefix = temp_prefix(path);
    std::vector<fs::path> removed;
    std::error_code ec;
    fs::directory_iterator it(folder_of(path), ec);
    // A missing folder or a failed step sets ec and ends the loop without throwing.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        struct stat st;
        // lstat judges a symbolic link itself, not its target, so links are skipped.
        if (!is_temp_name(entry.filename().string(), prefix) || ::lstat(entry.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (::unlink(entry.c_str()) == 0)
            removed.push_back(entry);
    }
    return removed;
}

}  // namespace sonvik::core

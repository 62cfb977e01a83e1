#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sonvik::core {

// Replaces the file at `path` as a whole. The contents go to a new file beside it (named
// "." + file name + "." + six letters or digits), which is given `mode` whatever the umask,
// flushed to disk and renamed over `path`; the folder is then flushed too, so the rename
// itself lasts. Readers see the old file or the new one, never a part, and after a crash the
// name holds one of them whole. The rename replaces whatever the name is, a symbolic link
// included, and never writes through it. The new file is removed on every failure, whose
// error names the step and the system's reason.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The same, with `fill` writing the contents to the new file's descriptor: for contents read
// from elsewhere as they are written.
Status replace_file(const std::filesystem::path& path, mode_t mode,
                    const std::function<Status(int fd)>& fill);

// The new files of replacements of `path` that a crash or a kill cut off before their rename
// (regular files of this user, named as above) are removed; returns those removed.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& path);

}  // namespace sonvik::core

#pragma once

#include <filesystem>
#include <system_error>

namespace sonvik::resource_path {

// The per-user data folder: $XDG_DATA_HOME/sonvik, else ~/.local/share/sonvik; "." when
// no home directory is known. Computed on every call.
std::filesystem::path app_data_dir();

// Where the themes live: Contents/Resources when the executable runs from an application
// bundle, <dir>/../share/sonvik beside the executable's folder <dir> when that holds a
// themes folder (an installed copy, and the build tree's program), else the fallback root.
std::filesystem::path resource_root();
// resource_root() for a given executable path (the part that does not ask the system).
std::filesystem::path resource_root_for(const std::filesystem::path& executable);

// The working directory, or "." when it cannot be read.
std::filesystem::path fallback_root();

// Creates `dir` and its missing ancestors with mode 0700, whatever the umask: the folders of
// the application hold the user's settings, recordings and history, which are nobody else's
// business. A folder that exists already is left as it is.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Makes `path` a file closed to others (0600) whatever the umask: created empty when it is
// missing, and one of the user's own that others may read or write loses that access. For
// the files another library opens by name (the database, the log), which it would create
// with the umask's mode, in a folder that may be open to others since an earlier version.
std::error_code make_private_file(const std::filesystem::path& path);

}  // namespace sonvik::resource_path

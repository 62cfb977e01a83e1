#pragma once

#include <filesystem>
#include <system_error>

namespace sonvik::resource_path {

// The per-user data folder: $XDG_DATA_HOME/sonvik, else ~/.local/share/sonvik; "." when
// no home directory is known. Computed on every call.
std::filesystem::path app_data_dir();

// Where the themes live: Contents/Resources when the executable runs from an application
// bundle, <prefix> for <prefix>/bin/sonvik of an installed release (which has <prefix>/themes),
// else the fallback root.
std::filesystem::path resource_root();
// resource_root() for a given executable path (the part that does not ask the system).
std::filesystem::path resource_root_for(const std::filesystem::path& executable);

// The working directory, or "." when it cannot be read.
std::filesystem::path fallback_root();

// Creates `dir` and its missing ancestors with mode 0700: the folders of the application
// hold the user's settings, recordings and history, which are nobody else's business.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace sonvik::resource_path

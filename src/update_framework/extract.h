#pragma once

#include <filesystem>

#include "core/error.h"
#include "update_framework/update_framework.h"

namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT {

// Unpacks a .tar.gz into `destination` (which must exist) and refuses the whole package on
// the first entry that could reach outside it or is not plain content: an absolute path, a
// ".." part, a symbolic link leading out, a hard link, a device, FIFO or socket. Owners are
// not restored and setuid, setgid and sticky bits are dropped.
core::Status extract_package(const std::filesystem::path& archive,
                             const std::filesystem::path& destination);

}  // namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT

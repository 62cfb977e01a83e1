#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "update_framework/update_framework.h"

namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT {

// Far above a release (the program with its runtime and libraries is a few hundred MB in a
// few thousand entries), so only a package made to fill the disk meets them.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = std::uint64_t{1} << 30;
inline constexpr std::uint64_t MAX_UNPACKED_ENTRIES = 20'000;

// Written by the installer into a version folder once it is whole; never taken from a package.
inline constexpr const char* COMPLETE_MARKER = ".complete";

struct UnpackLimits {
    std::uint64_t bytes = MAX_UNPACKED_BYTES;
    std::uint64_t entries = MAX_UNPACKED_ENTRIES;
};

// Unpacks a .tar.gz into `destination` (which must exist) and refuses the whole package on
// the first entry that could reach outside it or is not plain content: an absolute path, a
// ".." part, a symbolic link leading out (also by way of other links, and whether or not its
// target exists), a hard link, a device, FIFO or socket, or an entry in the place of the
// installer's completion marker. A package whose files would take more bytes (as declared,
// holes of sparse files included) or entries than the limits is refused before anything is
// written past them. Owners are not restored and setuid, setgid and sticky bits are dropped.
core::Status extract_package(const std::filesystem::path& archive,
                             const std::filesystem::path& destination, UnpackLimits limits = {});

// clang-format off
}  // namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT
// clang-format on

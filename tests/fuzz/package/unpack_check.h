#pragma once

// Unpacks a package file into a fresh folder and checks that, whatever it held, nothing
// appeared beside or above that folder: neither while unpacking nor once every link's target
// is made as the program might make it later (folders created through each link that names
// nothing yet).
#include <algorithm>
#include <initializer_list>
#include <system_error>

#include "fuzz_support.h"
#include "update_framework/extract.h"

namespace sonvik::fuzz {

namespace detail {

// Nothing in `dir` but what `keep` names.
inline bool holds_only(const std::filesystem::path& dir,
                       std::initializer_list<std::filesystem::path> keep) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (std::find(keep.begin(), keep.end(), entry.path()) == keep.end())
            return false;
    return !ec;
}

}  // namespace detail

inline void unpack_and_check(const std::filesystem::path& archive) {
    namespace fs = std::filesystem;
    namespace uf = sonvik::update_framework;
    const fs::path& scratch = scratch_dir();
    const fs::path outer = scratch / "root";
    const fs::path versions = outer / "versions";
    const fs::path staging = versions / "staging";
    std::error_code ec;
    fs::remove_all(outer, ec);
    fs::create_directories(staging, ec);
    auto stays = [&] {
        return detail::holds_only(versions, {staging}) && detail::holds_only(outer, {versions}) &&
               detail::holds_only(scratch, {outer, archive});
    };
    // Small caps, so a run stays quick; the checks are the same at any size.
    const bool unpacked =
        bool(uf::extract_package(archive, staging, {.bytes = 8 << 20, .entries = 256}));
    if (!stays())
        finding("the package wrote outside its folder");
    if (unpacked) {
        for (const auto& entry : fs::recursive_directory_iterator(staging, ec)) {
            if (!entry.is_symlink())
                continue;
            const fs::path target = fs::read_symlink(entry.path(), ec);
            if (target.is_absolute())
                finding("a link of the package names an absolute place");
            if (!ec && !fs::exists(entry.path(), ec))
                fs::create_directories(entry.path().parent_path() / target, ec);
        }
        if (!stays())
            finding("a link of the package leads outside its folder");
    }
    fs::remove_all(outer, ec);
}

}  // namespace sonvik::fuzz

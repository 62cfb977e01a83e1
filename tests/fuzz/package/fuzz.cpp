// An update package (.tar.gz) unpacked into a fresh folder. Whatever the package holds,
// nothing may appear beside or above that folder.
#include <algorithm>
#include <initializer_list>
#include <system_error>

#include "fuzz_support.h"
#include "update_framework/extract.h"

namespace fs = std::filesystem;

namespace {

// Nothing in `dir` but what `keep` names.
bool holds_only(const fs::path& dir, std::initializer_list<fs::path> keep) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (std::find(keep.begin(), keep.end(), entry.path()) == keep.end()) return false;
    return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace uf = sonvik::update_framework;
    const fs::path& scratch = sonvik::fuzz::scratch_dir();
    const fs::path archive = sonvik::fuzz::write_input("package.tar.gz", data, size);
    const fs::path outer = scratch / "root";
    const fs::path versions = outer / "versions";
    const fs::path staging = versions / "staging";
    std::error_code ec;
    fs::remove_all(outer, ec);
    fs::create_directories(staging, ec);
    // Small caps, so a run stays quick; the checks are the same at any size.
    (void)uf::extract_package(archive, staging, {.bytes = 8 << 20, .entries = 256});
    if (!holds_only(versions, {staging}) || !holds_only(outer, {versions}) ||
        !holds_only(scratch, {outer, archive}))
        sonvik::fuzz::finding("the package wrote outside its folder");
    std::error_code gone;
    fs::remove_all(outer, gone);
    return 0;
}

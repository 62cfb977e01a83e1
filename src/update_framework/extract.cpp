#include "update_framework/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_message(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "未知错误";
}

// A relative path with no ".." part; "." parts are harmless.
bool inside(std::string_view path) {
    if (path.empty() || path.front() == '/')
        return false;
    for (const auto& part : fs::path(path))
        if (part == "..")
            return false;
    return true;
}

// The link's target, read from the link's own folder, never climbs above the package root.
bool link_stays_inside(std::string_view entry_path, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    long depth = 0;
    for (const auto& part : fs::path(entry_path).parent_path())
        if (part != "." && !part.empty())
            ++depth;
    for (const auto& part : fs::path(target)) {
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

// How many links one path may pass through, as the kernel allows (ELOOP past it).
constexpr int MAX_LINKS_FOLLOWED = 40;

// Follows `link` (below `root`) part by part the way the kernel resolves a path, replacing
// every link met by its target as it lies on disk, whether or not the place finally named
// exists: a part that does not exist is taken as a plain folder name, since the program may
// create it later. False when a step climbs above `root`, a target is absolute, or the links
// nest deeper than the kernel follows.
bool resolves_inside(const fs::path& root, const std::string& link) {
    std::vector<fs::path> done;
    std::deque<fs::path> todo;
    for (const auto& part : fs::path(link))
        todo.push_back(part);
    int followed = 0;
    while (!todo.empty()) {
        const fs::path part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (done.empty())
                return false;
            done.pop_back();
            continue;
        }
        done.push_back(part);
        fs::path here = root;
        for (const fs::path& d : done)
            here /= d;
        struct stat st {};
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        if (++followed > MAX_LINKS_FOLLOWED)
            return false;
        std::error_code ec;
        const fs::path target = fs::read_symlink(here, ec);
        if (ec || target.empty() || target.is_absolute())
            return false;
        done.pop_back();
        std::vector<fs::path> parts(target.begin(), target.end());
        todo.insert(todo.begin(), parts.begin(), parts.end());
    }
    return true;
}

// Each link checked alone cannot see a chain: "s -> ." and then "l -> s/.." are each fine,
// yet l names the folder above the root. Once everything is in place, every link is resolved
// through the links it meets and must still land inside.
core::Status links_resolve_inside(const fs::path& root, const std::vector<std::string>& links) {
    for (const std::string& link : links)
        if (!resolves_inside(root, link))
            return core::fail("更新包含有指向包外的链接: {}", link);
    return {};
}

// The installer's own completion marker, in any spelling of its path ("./.complete",
// ".complete/x"): a package holding it could name the marker's place itself.
bool names_the_marker(std::string_view path) {
    for (const auto& part : fs::path(path)) {
        if (part == "." || part.empty())
            continue;
        return part == COMPLETE_MARKER;
    }
    return false;
}

core::Error over_limit(const UnpackLimits& limits) {
    return core::Error(fmt::format("更新包解包后超过 {} MiB 或 {} 个条目的上限", limits.bytes >> 20,
                                   limits.entries));
}

}  // namespace

core::Status extract_package(const fs::path& archive_path, const fs::path& destination,
                             UnpackLimits limits) {
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out)
        return core::fail("无法创建解包器");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Entries are written below the destination's absolute path, so libarchive's own refusal
    // of absolute paths cannot be used; each entry's path is checked here before it is joined.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    std::error_code ec;
    const fs::path root = fs::canonical(destination, ec);
    if (ec)
        return std::unexpected(core::Error(ec.message()).context("解包目录不可用"));
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(core::Error(archive_message(in.get())).context("打开更新包失败"));

    std::vector<std::string> links;
    std::uint64_t entries = 0;
    std::uint64_t counted = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK)
            return std::unexpected(
                core::Error(archive_message(in.get())).context("读取更新包失败"));
        if (++entries > limits.entries)
            return std::unexpected(over_limit(limits));
        const char* raw_path = archive_entry_pathname(entry);
        const std::string path = raw_path ? raw_path : "";
        if (!inside(path))
            return core::fail("更新包含有越界路径: {}", path);
        if (names_the_marker(path))
            return core::fail("更新包含有安装程序保留的条目: {}", path);
        if (archive_entry_hardlink(entry))
            return core::fail("更新包含有硬链接: {}", path);
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(path, target))
                return core::fail("更新包含有指向包外的链接: {}", path);
            links.push_back(path);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return core::fail("更新包含有不允许的文件类型: {}", path);
        }
        // Each file counts with its declared length, which for a sparse file includes its
        // holes: a few bytes of data could otherwise stand for gigabytes on disk, or for a
        // file that fills it once copied. No block may reach past that length.
        const la_int64_t declared = type == AE_IFREG ? archive_entry_size(entry) : 0;
        if (declared < 0 || static_cast<std::uint64_t>(declared) > limits.bytes - counted)
            return std::unexpected(over_limit(limits));
        counted += static_cast<std::uint64_t>(declared);
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        archive_entry_set_pathname(entry, (root / path).c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return std::unexpected(
                core::Error(archive_message(out.get())).context(fmt::format("解包失败: {}", path)));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(in.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF)
                    break;
                if (r != ARCHIVE_OK)
                    return std::unexpected(
                        core::Error(archive_message(in.get())).context("读取更新包失败"));
                if (offset < 0 || static_cast<std::uint64_t>(offset) + size >
                                      static_cast<std::uint64_t>(declared))
                    return std::unexpected(over_limit(limits));
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return std::unexpected(core::Error(archive_message(out.get()))
                                               .context(fmt::format("写入失败: {}", path)));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return std::unexpected(
                core::Error(archive_message(out.get())).context(fmt::format("解包失败: {}", path)));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return std::unexpected(core::Error(archive_message(out.get())).context("解包失败"));
    return links_resolve_inside(root, links);
}

// clang-format off
}  // namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT
// clang-format on

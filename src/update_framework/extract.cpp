#include "update_framework/extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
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
    if (path.empty() || path.front() == '/') return false;
    for (const auto& part : fs::path(path))
        if (part == "..") return false;
    return true;
}

// The link's target, read from the link's own folder, never climbs above the package root.
bool link_stays_inside(std::string_view entry_path, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    long depth = 0;
    for (const auto& part : fs::path(entry_path).parent_path())
        if (part != "." && !part.empty()) ++depth;
    for (const auto& part : fs::path(target)) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

// Each link checked alone cannot see a chain: "s -> ." and then "l -> s/.." are each fine,
// yet l names the folder above the root. Once everything is in place, every link is resolved
// through the links it meets and must still land inside.
core::Status links_resolve_inside(const fs::path& root, const std::vector<std::string>& links) {
    for (const std::string& link : links) {
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(root / link, ec);
        const auto [end, _] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        if (ec || end != root.end()) return core::fail("更新包含有指向包外的链接: {}", link);
    }
    return {};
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
    if (!in || !out) return core::fail("无法创建解包器");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Entries are written below the destination's absolute path, so libarchive's own refusal
    // of absolute paths cannot be used; each entry's path is checked here before it is joined.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    std::error_code ec;
    const fs::path root = fs::canonical(destination, ec);
    if (ec) return std::unexpected(core::Error(ec.message()).context("解包目录不可用"));
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(core::Error(archive_message(in.get())).context("打开更新包失败"));

    std::vector<std::string> links;
    std::uint64_t entries = 0;
    std::uint64_t written = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK)
            return std::unexpected(core::Error(archive_message(in.get())).context("读取更新包失败"));
        if (++entries > limits.entries) return std::unexpected(over_limit(limits));
        const char* raw_path = archive_entry_pathname(entry);
        const std::string path = raw_path ? raw_path : "";
        if (!inside(path)) return core::fail("更新包含有越界路径: {}", path);
        if (archive_entry_hardlink(entry)) return core::fail("更新包含有硬链接: {}", path);
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(path, target))
                return core::fail("更新包含有指向包外的链接: {}", path);
            links.push_back(path);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return core::fail("更新包含有不允许的文件类型: {}", path);
        }
        // The declared size is refused first; the bytes that really arrive are counted too.
        const la_int64_t declared = type == AE_IFREG ? archive_entry_size(entry) : 0;
        if (declared < 0 || static_cast<std::uint64_t>(declared) > limits.bytes - written)
            return std::unexpected(over_limit(limits));
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        archive_entry_set_pathname(entry, (root / path).c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return std::unexpected(core::Error(archive_message(out.get())).context(fmt::format("解包失败: {}", path)));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(in.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK)
                    return std::unexpected(core::Error(archive_message(in.get())).context("读取更新包失败"));
                // A block placed past the declared end would grow the file beyond it.
                if (offset < 0 || static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(declared) ||
                    size > limits.bytes - written)
                    return std::unexpected(over_limit(limits));
                written += size;
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return std::unexpected(core::Error(archive_message(out.get())).context(fmt::format("写入失败: {}", path)));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return std::unexpected(core::Error(archive_message(out.get())).context(fmt::format("解包失败: {}", path)));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return std::unexpected(core::Error(archive_message(out.get())).context("解包失败"));
    return links_resolve_inside(root, links);
}

}  // namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT

#include "update_framework/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// The parts of a path between its slashes, empty ones and "." included, as the kernel reads
// them. Splitting by hand: a link text can be thousands of parts long.
template <typename F>
void for_each_part(std::string_view path, F&& f) {
    for (;;) {
        const size_t slash = path.find('/');
        f(path.substr(0, slash));
        if (slash == std::string_view::npos)
            return;
        path.remove_prefix(slash + 1);
    }
}

bool names_a_place(std::string_view part) {
    return !part.empty() && part != ".";
}

// A relative path with no ".." part; "." parts are harmless.
bool inside(std::string_view path) {
    if (path.empty() || path.front() == '/')
        return false;
    bool climbs = false;
    for_each_part(path, [&](std::string_view part) { climbs |= part == ".."; });
    return !climbs;
}

// The link's target, read from the link's own folder, never climbs above the package root.
bool link_stays_inside(std::string_view entry_path, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    long depth = -1;  // the link itself is no folder it is read from
    for_each_part(entry_path, [&](std::string_view part) { depth += names_a_place(part); });
    bool climbs = false;
    for_each_part(target, [&](std::string_view part) {
        if (part == "..")
            climbs |= --depth < 0;
        else
            depth += names_a_place(part);
    });
    return !climbs;
}

// How many links one path may pass through, as the kernel allows (ELOOP past it).
constexpr int MAX_LINKS_FOLLOWED = 40;

// Each link checked alone cannot see a chain: "s -> ." and then "l -> s/.." are each fine,
// yet l names the folder above the root. Once everything is in place, every link is resolved
// the way the kernel resolves a path, through the links it meets, whether or not the place
// finally named exists (a part that does not exist is taken as a plain folder name, since the
// program may create it later), and must still land inside; links nested deeper than the
// kernel follows, and loops, are refused too.
//
// The places named are kept as a tree of names below the root, and each link is resolved
// once and remembered: a chain is walked once however many links lead into it, so the work
// grows with the length of the package's link texts, not with links times chains.
class LinkResolver {
public:
    // `links`: each link's path below the root, as parts, with its target.
    explicit LinkResolver(
        const std::vector<std::pair<std::vector<std::string>, std::string>>& links)
        : nodes_(1) {
        for (const auto& [parts, target] : links) {
            int at = ROOT;
            for (const std::string& part : parts)
                at = child(at, part);
            nodes_[static_cast<size_t>(at)].target = &target;
        }
    }

    // Whether the link at `parts` leads somewhere inside the root.
    bool inside(const std::vector<std::string>& parts) {
        int at = ROOT;
        int followed = 0;
        for (const std::string& part : parts)
            if (!step(at, part, 0, followed))
                return false;
        return true;
    }

private:
    static constexpr int ROOT = 0;
    enum class State { Unresolved, Resolving, Resolved, Refused };
    struct Node {
        int parent = ROOT;
        std::unordered_map<std::string, int> children;
        const std::string* target = nullptr;  // set for a link
        State state = State::Unresolved;
        int resolved = ROOT;  // where the link leads, once Resolved
        int followed = 0;     // the links its resolution passes through, itself included
    };

    int child(int node, std::string_view name) {
        auto& children = nodes_[static_cast<size_t>(node)].children;
        if (auto found = children.find(std::string(name)); found != children.end())
            return found->second;
        const int created = static_cast<int>(nodes_.size());
        children.emplace(std::string(name), created);
        Node made;
        made.parent = node;
        nodes_.push_back(std::move(made));
        return created;
    }

    // One part of a path, from `at`; `depth` is how many links are being resolved around it.
    bool step(int& at, std::string_view part, int depth, int& followed) {
        if (!names_a_place(part))
            return true;
        if (part == "..") {
            if (at == ROOT)
                return false;
            at = nodes_[static_cast<size_t>(at)].parent;
            return true;
        }
        at = child(at, part);
        if (!nodes_[static_cast<size_t>(at)].target)
            return true;
        if (!resolve(at, depth + 1))
            return false;
        const Node& link = nodes_[static_cast<size_t>(at)];
        followed += link.followed;
        if (followed > MAX_LINKS_FOLLOWED)
            return false;
        at = link.resolved;
        return true;
    }

    bool resolve(int node, int depth) {
        Node& link = nodes_[static_cast<size_t>(node)];
        if (link.state == State::Resolved)
            return true;
        // A loop, or a chain deeper than any lookup may follow.
        if (link.state != State::Unresolved || depth > MAX_LINKS_FOLLOWED)
            return false;
        const std::string& target = *link.target;
        if (target.empty() || target.front() == '/') {
            link.state = State::Refused;
            return false;
        }
        link.state = State::Resolving;
        int at = link.parent;
        int followed = 1;
        bool ok = true;
        for_each_part(target,
                      [&](std::string_view part) { ok = ok && step(at, part, depth, followed); });
        // `nodes_` may have grown: the reference from before is stale.
        Node& done = nodes_[static_cast<size_t>(node)];
        done.state = ok ? State::Resolved : State::Refused;
        done.resolved = at;
        done.followed = followed;
        return ok;
    }

    std::vector<Node> nodes_;
};

// Every link below `root`, as it lies on disk once the package is in place.
core::Status links_resolve_inside(const fs::path& root) {
    std::vector<std::pair<std::vector<std::string>, std::string>> links;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec))
            continue;
        const fs::path relative = it->path().lexically_relative(root);
        std::vector<std::string> parts;
        for (const auto& part : relative)
            parts.push_back(part.string());
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(it->path().c_str(), target.data(), target.size());
        if (length < 0 || static_cast<size_t>(length) >= target.size()) {
            ec = std::error_code(length < 0 ? errno : ENAMETOOLONG, std::generic_category());
            break;
        }
        target.resize(static_cast<size_t>(length));
        links.emplace_back(std::move(parts), std::move(target));
    }
    if (ec)
        return core::fail(core::Error(ec.message()).context("无法检查更新包中的链接"));
    LinkResolver resolver(links);
    for (const auto& [parts, target] : links)
        if (!resolver.inside(parts)) {
            fs::path path;
            for (const std::string& part : parts)
                path /= part;
            return core::fail("更新包含有指向包外的链接: {}", path.string());
        }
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
        return core::fail(core::Error(ec.message()).context("解包目录不可用"));
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return core::fail(core::Error(archive_message(in.get())).context("打开更新包失败"));

    std::uint64_t entries = 0;
    std::uint64_t counted = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK)
            return core::fail(core::Error(archive_message(in.get())).context("读取更新包失败"));
        if (++entries > limits.entries)
            return core::fail(over_limit(limits));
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
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return core::fail("更新包含有不允许的文件类型: {}", path);
        }
        // Each file counts with its declared length, which for a sparse file includes its
        // holes: a few bytes of data could otherwise stand for gigabytes on disk, or for a
        // file that fills it once copied. No block may reach past that length.
        const la_int64_t declared = type == AE_IFREG ? archive_entry_size(entry) : 0;
        if (declared < 0 || static_cast<std::uint64_t>(declared) > limits.bytes - counted)
            return core::fail(over_limit(limits));
        counted += static_cast<std::uint64_t>(declared);
        // Whatever a package says, a folder stays open to its owner: one it closed could
        // otherwise be neither checked nor removed, and would block every later try.
        archive_entry_set_perm(entry,
                               (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0));
        archive_entry_set_pathname(entry, (root / path).c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return core::fail(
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
                    return core::fail(
                        core::Error(archive_message(in.get())).context("读取更新包失败"));
                if (offset < 0 || static_cast<std::uint64_t>(offset) + size >
                                      static_cast<std::uint64_t>(declared))
                    return core::fail(over_limit(limits));
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return core::fail(core::Error(archive_message(out.get()))
                                          .context(fmt::format("写入失败: {}", path)));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return core::fail(
                core::Error(archive_message(out.get())).context(fmt::format("解包失败: {}", path)));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return core::fail(core::Error(archive_message(out.get())).context("解包失败"));
    return links_resolve_inside(root);
}

// clang-format off
}  // namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT
// clang-format on

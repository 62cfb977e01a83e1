/*
 * Lays out the model store below the app data folder and reads and writes the record of the active
 * model. The paths all derive from models_root. serialize_local_state writes the JSON by hand and
 * parse_local_state reads it back strictly, so a key added to one must be added to the other. The
 * remaining functions check where a recorded model folder lies, read files without throwing on
 * disk errors, and describe a local file by relative path, size and digest.
 */
#include "model_manager/local_store.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "core/atomic_file.h"
#include "core/text.h"
#include "core/write_gate.h"
#include "model_manager/file_hash.h"
#include "resource_path.h"
#include "settings/json.h"

namespace sonvik::model_manager {

namespace json = settings::json;
namespace fs = std::filesystem;

std::filesystem::path models_root() {
    return resource_path::app_data_dir() / "models";
}
std::filesystem::path active_root() {
    return models_root() / "active";
}
std::filesystem::path active_backup_root() {
    fs::path backup = active_root();
    // "active" has no extension to replace, so the new one is appended and the result is
    // "active.backup" beside it.
    backup.replace_extension("backup");
    return backup;
}
std::filesystem::path staging_root() {
    return models_root() / "staging";
}
std::filesystem::path state_file_path() {
    return models_root() / "state.json";
}

namespace {

void append_member(std::string& out, std::string_view indent, std::string_view key,
                   std::string_view value, bool last) {
    out += indent;
    json::append_quoted(out, key);
    out += ": ";
    json::append_quoted(out, value);
    // JSON allows no comma after an object's last member, so the caller has to say which one that
    // is.
    out += last ? "\n" : ",\n";
}

}  // namespace

std::string serialize_local_state(const LocalModelState& state) {
    std::string out = "{\n";
    append_member(out, "  ", "catalog_version", state.catalog_version, false);
    append_member(out, "  ", "model_id", state.model_id, false);
    append_member(out, "  ", "display_name", state.display_name, false);
    append_member(out, "  ", "family", state.family, false);
    append_member(out, "  ", "version", state.version, false);
    append_member(out, "  ", "active_dir", state.active_dir, false);
    append_member(out, "  ", "model_path", state.model_path, false);
    append_member(out, "  ", "tokens_path", state.tokens_path, false);
    out += "  \"files\": ";
    if (state.files.empty()) {
        out += "[]\n";
    } else {
        out += "[\n";
        for (size_t i = 0; i < state.files.size(); ++i) {
            const RemoteModelFile& file = state.files[i];
            out += "    {\n";
            append_member(out, "      ", "path", file.path, false);
            // Written without append_member, which would put the number in quotes.
            out += fmt::format("      \"size_bytes\": {},\n", file.size_bytes);
            append_member(out, "      ", "sha256", file.sha256, true);
            out += i + 1 < state.files.size() ? "    },\n" : "    }\n";
        }
        out += "  ]\n";
    }
    out += "}";
    return out;
}

core::Status check_active_dir(std::string_view active_dir) {
    if (auto ok = validate_relative_model_path(active_dir); !ok)
        return core::failed(ok, fmt::format("模型目录不在 models 目录内: {}", active_dir));
    // The path rules already refuse ".." and a leading "."; what remains is to be strictly
    // below "models", so the store's root itself is refused too.
    fs::path relative(active_dir);
    // The first component must be exactly "models", and at least one real component must follow:
    // "models/active" passes, "models" alone does not. Empty and "." components do not count as
    // going deeper.
    auto it = relative.begin();
    bool inside = it != relative.end() && *it == "models";
    if (inside) {
        inside = false;
        for (++it; it != relative.end(); ++it) {
            if (!it->empty() && *it != ".")
                inside = true;
        }
    }
    if (!inside)
        return core::fail("模型目录不在 models 目录内: {}", active_dir);
    return {};
}

core::Result<LocalModelState> parse_local_state(std::string_view text) {
    auto root = json::parse(text);
    if (!root)
        return core::failed(root);
    if (root->kind != json::Value::Kind::Object)
        return core::fail("expected an object {}", json::position(text, root->at));

    static constexpr std::string_view TEXT_KEYS[] = {
        "catalog_version", "model_id",   "display_name", "family",
        "version",         "active_dir", "model_path",   "tokens_path"};
    // Duplicates are refused before any lookup, because find returns the first match and would
    // silently ignore a second value. This holds for unknown keys too, which are otherwise
    // ignored. The set holds views into the parsed members, so root must outlive it.
    std::set<std::string_view> seen;
    for (const json::Member& m : root->members) {
        if (!seen.insert(m.key).second)
            return core::fail("duplicate key `{}` {}", m.key, json::position(text, m.key_at));
    }
    auto find = [&](std::string_view key) -> const json::Value* {
        for (const json::Member& m : root->members)
            if (m.key == key)
                return &m.value;
        return nullptr;
    };

    std::string texts[std::size(TEXT_KEYS)];
    for (size_t i = 0; i < std::size(TEXT_KEYS); ++i) {
        // A missing key has no place of its own in the text, so the error points to the end of the
        // object.
        const json::Value* value = find(TEXT_KEYS[i]);
        if (value == nullptr)
            return core::fail("missing key `{}` {}", TEXT_KEYS[i], json::position(text, root->end));
        if (value->kind != json::Value::Kind::String)
            return core::fail("`{}` must be a string {}", TEXT_KEYS[i],
                              json::position(text, value->at));
        texts[i] = value->text;
    }
    const json::Value* files = find("files");
    if (files == nullptr)
        return core::fail("missing key `files` {}", json::position(text, root->end));
    if (files->kind != json::Value::Kind::Array)
        return core::fail("`files` must be an array {}", json::position(text, files->at));

    LocalModelState state;
    // The indexes follow the order of TEXT_KEYS. Reordering that list without these lines would
    // put values into the wrong fields, and it would still compile.
    state.catalog_version = std::move(texts[0]);
    state.model_id = std::move(texts[1]);
    state.display_name = std::move(texts[2]);
    state.family = std::move(texts[3]);
    state.version = std::move(texts[4]);
    state.active_dir = std::move(texts[5]);
    state.model_path = std::move(texts[6]);
    state.tokens_path = std::move(texts[7]);
    for (const json::Value& element : files->elements) {
        // One unreadable file record fails the whole state; no partial list is returned.
        auto file = read_model_file(element, text);
        if (!file)
            return core::failed(file);
        state.files.push_back(std::move(*file));
    }
    return state;
}

void remove_stale_state_temp() {
    core::remove_stale_temp_files(state_file_path());
}

core::Status save_local_state(const LocalModelState& state) {
    const fs::path target = state_file_path();
    const fs::path parent = target.parent_path();
    std::error_code ec;
    ec = resource_path::create_private_dirs(parent);
    if (ec)
        return core::fail(core::Error(ec.message())
                              .context(fmt::format("创建模型状态目录失败: {}", parent.string())));

    const std::string bytes = serialize_local_state(state);
    // Taken after the text is built and held until the function returns, so it spans the whole
    // replacement of the file. Mode 0600 leaves the file readable and writable by its owner only.
    core::WritePass pass;
    return core::context(core::replace_file(target, bytes, 0600),
                         fmt::format("写入模型状态文件失败: {}", target.string()));
}

namespace {

// The path's components without the empty and "." ones that joining and trailing "/" leave.
std::vector<fs::path> components(const fs::path& path) {
    // Works on the text of the path alone: "a/./b/" gives a and b, while ".." stays and links are
    // not resolved.
    std::vector<fs::path> parts;
    for (const fs::path& part : path) {
        if (!part.empty() && part != ".")
            parts.push_back(part);
    }
    return parts;
}

}  // namespace

bool exists_at(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing. A path that
    // cannot be examined counts as absent.
    return fs::exists(fs::symlink_status(path, ec));
}

std::optional<std::string> read_store_file(const fs::path& path) {
    // A folder in its place or a failing disk opens fine and fails only on reading, so reads
    // go through istream::read, which turns the file buffer's exception into badbit instead
    // of ending start-up.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    char buffer[16384];
    // The last read usually falls short and fails, yet gcount still tells how much arrived. A file
    // of 20000 bytes comes as 16384 and then 3616, and a third read with nothing ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        text.append(buffer, static_cast<size_t>(in.gcount()));
    // Reaching the end sets other bits than badbit, so only a real read error discards the text.
    // An empty file gives an empty string, not none.
    if (in.bad())
        return std::nullopt;
    return text;
}

core::Result<RemoteModelFile> file_spec_from_local_path(const std::filesystem::path& file,
                                                        std::string_view active_dir,
                                                        std::stop_token stop) {
    const fs::path base = resource_path::app_data_dir() / fs::path(std::string(active_dir));
    const std::vector<fs::path> base_parts = components(base);
    const std::vector<fs::path> file_parts = components(file);
    // Whole components are compared, so "active2/a.bin" is not taken to be under "active". The
    // size test comes first: it refuses the folder itself and keeps std::equal from running past
    // the shorter list.
    bool under = file_parts.size() > base_parts.size() &&
                 std::equal(base_parts.begin(), base_parts.end(), file_parts.begin());
    if (!under)
        return core::fail("计算本地模型相对路径失败: {}", file.string());
    // What follows the base is joined again: for base /d/models/active, the file
    // /d/models/active/sub/a.bin leaves sub/a.bin.
    fs::path remainder;
    for (size_t i = base_parts.size(); i < file_parts.size(); ++i)
        remainder /= file_parts[i];

    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec)
        return core::fail(core::Error(ec.message())
                              .context(fmt::format("读取本地模型元信息失败: {}", file.string())));
    // Reads the whole file, so a large model takes time here; a requested stop comes back as a
    // failure.
    auto digest = hash_file(file, stop);
    if (!digest)
        return core::failed(digest);
    return RemoteModelFile{text::lossy_utf8(remainder.string()), static_cast<uint64_t>(size),
                           std::move(*digest)};
}

}  // namespace sonvik::model_manager

/*
 * Turns catalog JSON into a ModelCatalog and checks the file paths it names. parse_catalog works
 * down through read_model_spec to the download and entrypoint readers; each looks up its keys with
 * members() and converts the values with a typed helper, and the first failure ends the whole read
 * without a partial result. The source text is passed along because error positions are worked out
 * from it. Reading checks shape alone: the path rules are a separate step, validate_catalog_paths,
 * which parse_catalog does not call.
 */
#include "model_manager/catalog.h"

#include <charconv>
#include <initializer_list>
#include <set>

#include "core/text.h"
#include "settings/json.h"

namespace sonvik::model_manager {

namespace json = settings::json;

namespace {

using Kind = json::Value::Kind;

// The members of an object for the keys asked, in the order asked. A key given twice,
// known or not, is refused: the last one winning silently would hide a broken file.
core::Result<std::vector<const json::Value*>> members(const json::Value& object,
                                                      std::initializer_list<std::string_view> keys,
                                                      std::string_view text) {
    if (object.kind != Kind::Object)
        return core::fail("expected an object {}", json::position(text, object.at));
    std::set<std::string_view> seen;
    for (const json::Member& m : object.members) {
        // The views point at the keys inside the object, which outlives this set. The error gives
        // the position of the repeated key, not of its first use.
        if (!seen.insert(m.key).second)
            return core::fail("duplicate key `{}` {}", text::excerpt(m.key),
                              json::position(text, m.key_at));
    }
    // found[i] belongs to the i-th key asked. Callers pick values by number, so a key list and the
    // indexes used after it have to change together. The pointers lead into the parsed tree and
    // hold no longer than it does. Keys nobody asked for are let through.
    std::vector<const json::Value*> found;
    for (std::string_view key : keys) {
        const json::Value* value = nullptr;
        for (const json::Member& m : object.members) {
            if (m.key == key)
                value = &m.value;
        }
        // There is no spot to point at for a key that is absent, so the error names the end of the
        // object.
        if (value == nullptr)
            return core::fail("missing key `{}` {}", key, json::position(text, object.end));
        found.push_back(value);
    }
    return found;
}

core::Result<std::string> string_of(const json::Value& value, std::string_view key,
                                    std::string_view text) {
    if (value.kind != Kind::String)
        return core::fail("`{}` must be a string {}", key, json::position(text, value.at));
    return value.text;
}

// A whole number written plainly: no sign, no fraction, no exponent, and within 64 bits.
core::Result<uint64_t> u64_of(const json::Value& value, std::string_view key,
                              std::string_view text) {
    uint64_t n = 0;
    const std::string& digits = value.text;
    bool plain = value.kind == Kind::Integer && !digits.empty() && digits.front() != '-';
    if (plain) {
        // from_chars reports a number beyond 64 bits as an error and stops at the first character
        // that is not a digit, so the end check refuses leftovers. 18446744073709551615 is
        // accepted, 18446744073709551616 is not.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        plain = ec == std::errc{} && end == digits.data() + digits.size();
    }
    if (!plain)
        return core::fail("`{}` must be a whole number from 0 to 2^64-1 {}", key,
                          json::position(text, value.at));
    return n;
}

// Returns a pointer into the value, sparing a copy of the array, so failure is a null pointer with
// the reason in `error`. On success `error` keeps what the caller put there; callers pass a
// placeholder and read it after a null result.
const std::vector<json::Value>* array_of(const json::Value& value, std::string_view key,
                                         std::string_view text, core::Error& error) {
    if (value.kind != Kind::Array) {
        error = core::Error(
            fmt::format("`{}` must be an array {}", key, json::position(text, value.at)));
        return nullptr;
    }
    return &value.elements;
}

// Stores the value or returns the failure from the function that uses the macro, so it fits only
// functions whose return type can be made from core::failed. The expression is evaluated once, and
// the do/while wrapper makes each use a single statement.
#define TRY_ASSIGN(target, expr)          \
    do {                                  \
        auto result_ = (expr);            \
        if (!result_)                     \
            return core::failed(result_); \
        target = std::move(*result_);     \
    } while (false)

core::Result<RemoteModelDownload> read_download(const json::Value& value, std::string_view text) {
    auto m = members(value, {"base_url", "files"}, text);
    if (!m)
        return core::failed(m);
    RemoteModelDownload download;
    TRY_ASSIGN(download.base_url, string_of(*(*m)[0], "base_url", text));
    core::Error error("");
    const auto* files = array_of(*(*m)[1], "files", text, error);
    if (files == nullptr)
        return core::fail(std::move(error));
    // Files keep their catalog order, and one bad entry fails the whole download. An empty array
    // is accepted here; validate_catalog_paths refuses it later, as the entry files must be
    // listed.
    for (const json::Value& f : *files) {
        RemoteModelFile file;
        TRY_ASSIGN(file, read_model_file(f, text));
        download.files.push_back(std::move(file));
    }
    return download;
}

core::Result<RemoteModelEntrypoint> read_entrypoint(const json::Value& value,
                                                    std::string_view text) {
    auto m = members(value, {"model_path", "tokens_path"}, text);
    if (!m)
        return core::failed(m);
    RemoteModelEntrypoint entry;
    TRY_ASSIGN(entry.model_path, string_of(*(*m)[0], "model_path", text));
    TRY_ASSIGN(entry.tokens_path, string_of(*(*m)[1], "tokens_path", text));
    return entry;
}

core::Result<RemoteModelSpec> read_model_spec(const json::Value& value, std::string_view text) {
    // The numbers below follow this order: 0 is id, 4 is download, 5 is entrypoint.
    auto m =
        members(value, {"id", "display_name", "family", "version", "download", "entrypoint"}, text);
    if (!m)
        return core::failed(m);
    RemoteModelSpec model;
    TRY_ASSIGN(model.id, string_of(*(*m)[0], "id", text));
    TRY_ASSIGN(model.display_name, string_of(*(*m)[1], "display_name", text));
    TRY_ASSIGN(model.family, string_of(*(*m)[2], "family", text));
    TRY_ASSIGN(model.version, string_of(*(*m)[3], "version", text));
    TRY_ASSIGN(model.download, read_download(*(*m)[4], text));
    TRY_ASSIGN(model.entrypoint, read_entrypoint(*(*m)[5], text));
    return model;
}

}  // namespace

// Checks types alone: path and sha256 may be any string here, and size_bytes any unsigned 64-bit
// number.
core::Result<RemoteModelFile> read_model_file(const json::Value& value, std::string_view text) {
    auto m = members(value, {"path", "size_bytes", "sha256"}, text);
    if (!m)
        return core::failed(m);
    RemoteModelFile file;
    TRY_ASSIGN(file.path, string_of(*(*m)[0], "path", text));
    TRY_ASSIGN(file.size_bytes, u64_of(*(*m)[1], "size_bytes", text));
    TRY_ASSIGN(file.sha256, string_of(*(*m)[2], "sha256", text));
    return file;
}

core::Result<ModelCatalog> parse_catalog(std::string_view text) {
    // Every reader below gets this same `text`, as the positions stored in the tree refer to it
    // and would point elsewhere in another string.
    auto root = json::parse(text);
    if (!root)
        return core::failed(root);
    auto m = members(*root, {"catalog_version", "default_model_id", "models"}, text);
    if (!m)
        return core::failed(m);
    ModelCatalog catalog;
    TRY_ASSIGN(catalog.catalog_version, string_of(*(*m)[0], "catalog_version", text));
    TRY_ASSIGN(catalog.default_model_id, string_of(*(*m)[1], "default_model_id", text));
    core::Error error("");
    const auto* models = array_of(*(*m)[2], "models", text, error);
    if (models == nullptr)
        return core::fail(std::move(error));
    for (const json::Value& v : *models) {
        RemoteModelSpec model;
        TRY_ASSIGN(model, read_model_spec(v, text));
        catalog.models.push_back(std::move(model));
    }
    return catalog;
}

#undef TRY_ASSIGN

// Stops at the first offence, model by model: the listed files first, then the two entry paths,
// then whether both are in the list. A path error is thus reported before a missing listing.
core::Status validate_catalog_paths(const ModelCatalog& catalog) {
    for (const RemoteModelSpec& model : catalog.models) {
        // Views into the catalog, which stays unchanged during the check. A path listed twice is
        // simply held once.
        std::set<std::string_view> listed;
        for (const RemoteModelFile& file : model.download.files) {
            if (auto ok = validate_relative_model_path(file.path); !ok)
                return core::failed(
                    ok, fmt::format("catalog 包含非法模型文件路径: {}", text::excerpt(file.path)));
            listed.insert(file.path);
        }
        const RemoteModelEntrypoint& entry = model.entrypoint;
        if (auto ok = validate_relative_model_path(entry.model_path); !ok)
            return core::failed(ok, fmt::format("catalog 包含非法模型入口路径: {}",
                                                text::excerpt(entry.model_path)));
        if (auto ok = validate_relative_model_path(entry.tokens_path); !ok)
            return core::failed(ok, fmt::format("catalog 包含非法 tokens 路径: {}",
                                                text::excerpt(entry.tokens_path)));
        // Compared as exact text, not as resolved paths: an entry `sub//m.onnx` does not match a
        // listed `sub/m.onnx`, though both name the same file.
        if (!listed.contains(entry.model_path))
            return core::fail("catalog 模型入口文件未包含在 files 清单中: {}",
                              text::excerpt(entry.model_path));
        if (!listed.contains(entry.tokens_path))
            return core::fail("catalog tokens 文件未包含在 files 清单中: {}",
                              text::excerpt(entry.tokens_path));
    }
    return {};
}

// Judges the text alone and never looks at the disk, so a path can pass whether or not its file
// exists.
core::Status validate_relative_model_path(std::string_view path) {
    // Text that is not UTF-8 cannot be trimmed as text; it is not blank either.
    bool blank = text::is_valid_utf8(path) ? text::is_blank(path) : false;
    if (blank)
        return core::fail("路径不能为空");
    if (path.starts_with('/'))
        return core::fail("路径必须是相对路径");
    // A NUL would cut the path short where the operating system reads it, so the file
    // opened would not be the one that was checked.
    if (path.find('\0') != std::string_view::npos)
        return core::fail("路径不能包含 NUL 字符");
    bool first = true;
    size_t start = 0;
    // Splits at each slash and compares whole segments: `a/../b` is refused at its second segment,
    // while `..a/b` passes. For the last segment `slash` becomes the path's size, so `start` ends
    // one past it and the loop stops.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view segment = path.substr(start, slash - start);
        if (segment == "..")
            return core::fail("路径不能包含父目录跳转");
        // Refused at the front only: `./m.onnx` fails, `sub/./m.onnx` passes.
        if (segment == "." && first)
            return core::fail("路径不能包含当前目录段");
        first = false;
        start = slash + 1;
    }
    return {};
}

// Validates before joining, so a refused path never becomes a file name. `/data/models` and
// `sub/m.onnx` give `/data/models/sub/m.onnx`; the rest of the text is kept as written, without
// normalising.
core::Result<std::filesystem::path> resolve_model_relative_path(const std::filesystem::path& dir,
                                                                std::string_view relative) {
    if (auto ok = validate_relative_model_path(relative); !ok)
        return core::failed(ok, fmt::format("检测到非法模型相对路径: {}", text::excerpt(relative)));
    std::string joined = dir.string();
    if (!joined.ends_with('/'))
        joined += '/';
    joined += relative;
    return std::filesystem::path(joined);
}

}  // namespace sonvik::model_manager

/*
 * Installs the catalog's default model by way of a staging folder. install_default_model counts
 * what that folder already holds, downloads the files one after another with retries, verifies
 * them all and only then activates the folder. One running byte count is passed by reference
 * through every attempt and feeds the progress status. Failures get their ErrorKind close to where
 * they arise, and that kind later decides the user's message. A run that fails while downloading
 * does not clear the folder, so the next one can continue from it.
 */
#include "model_manager/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "core/text.h"
#include "core/unique_fd.h"
#include "logger.h"
#include "model_manager/activation.h"
#include "model_manager/catalog_fetch.h"
#include "model_manager/file_hash.h"
#include "model_manager/model_manager.h"
#include "net/curl_library.h"
#include "net/download.h"
#include "net/http_client.h"
#include "resource_path.h"

namespace sonvik::model_manager {

namespace fs = std::filesystem;

namespace {

const logger::Target LOG{"sonvik::model_manager"};

constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
// Handed to each attempt anew, so a retry does not pay for the time an earlier attempt used.
constexpr std::chrono::seconds REQUEST_TIMEOUT{1200};

// The test subtracts instead of adding, so it cannot overflow itself: with a at the maximum minus
// 1 and b = 5, 5 > 1 holds and the maximum is returned. A wrapped sum would make the total far too
// small, or even 0, which the install refuses.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

// The count can pass the total, because it is never lowered: when a failed attempt's bytes have to
// be fetched again, they are added a second time.
void report_progress(uint64_t downloaded, uint64_t total) {
    update_status(status::Downloading{std::min(downloaded, total), total});
}

// The path's metadata can be read (links followed).
bool metadata_readable(const fs::path& path) {
    // The error_code form does not throw for a file system error; a missing file, a dangling link
    // and an unreadable parent folder all give false.
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && fs::exists(st);
}

std::string url_text(const net::CurlFunctions& c, CURLU* url) {
    char* raw = nullptr;
    if (c.curl_url_get(url, CURLUPART_URL, &raw, 0) != CURLUE_OK)
        return {};
    // curl allocates the text and leaves it to the caller, so an owner takes it over before it is
    // copied. An empty result stands for failure, which file_url checks.
    net::CurlText text(raw);
    return text.get();
}

// The file's address: its path, without leading "/", resolved against the base folder.
core::Result<std::string> file_url(std::string_view base_url, std::string_view path) {
    // The base must end in exactly one "/", because resolving a relative address replaces whatever
    // follows the last slash. With base path /m/v1/ the file a.bin becomes /m/v1/a.bin; without
    // the final slash it would become /m/a.bin.
    while (base_url.ends_with('/'))
        base_url.remove_suffix(1);
    const std::string base = fmt::format("{}/", base_url);
    const auto& library = net::curl();
    if (!library)
        return core::failed(library);
    const net::CurlFunctions& c = *library;
    net::CurlUrl url(c.curl_url());
    if (!url)
        return core::fail("无法创建 URL 解析器");
    if (CURLUcode rc = c.curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
        return core::fail(core::Error(c.curl_url_strerror(rc))
                              .context("解析模型 base_url 失败")
                              .kind(core::ErrorKind::Unusable));
    // A leading "/" would make curl resolve the path from the server's root and drop the base's
    // own folders.
    while (path.starts_with('/'))
        path.remove_prefix(1);
    const std::string relative(path);
    // Setting the URL a second time on the same handle resolves the new text against the one
    // already there, so the base has to be set first. CURLU_URLENCODE escapes characters such as
    // spaces in the file's path.
    if (CURLUcode rc = c.curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), CURLU_URLENCODE);
        rc != CURLUE_OK)
        return core::fail(core::Error(c.curl_url_strerror(rc))
                              .context(fmt::format("拼接模型文件 URL 失败: {}", path))
                              .kind(core::ErrorKind::Unusable));
    std::string text = url_text(c, url.get());
    if (text.empty())
        return core::fail(core::ErrorKind::Unusable, "拼接模型文件 URL 失败: {}", path);
    return text;
}

core::Error size_mismatch(const RemoteModelFile& file, uint64_t got) {
    return core::Error(fmt::format("模型文件大小不匹配: {} (expected {}, got {})", file.path,
                                   file.size_bytes, got))
        .kind(core::ErrorKind::Mismatch);
}

std::string sanitize(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Made unsigned because bytes above 127 may be negative as char. Thus "zh/é" gives "zh--":
        // one "-" for the slash, one for the first byte of "é", none for its second.
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80)
            continue;  // the rest of a character that already gave its "-"
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_';
        out += keep ? static_cast<char>(byte) : '-';
    }
    return out;
}

}  // namespace

// The same id and version always give the same folder name, which is how a later install finds
// what an earlier one left.
std::string staging_dir_name(std::string_view id, std::string_view version) {
    return fmt::format("{}-{}", sanitize(id), sanitize(version));
}

// Forwards to the net layer, so that the length counted before the download and the path shown in
// errors concern the same file the transfer writes.
fs::path partial_download_path(const fs::path& destination) {
    return net::partial_download_path(destination);
}

// Checks run from cheap to costly: existence, size, and only then the digest, which reads the
// whole file. Absence, a wrong size and a wrong digest are Mismatch; a size that cannot be read is
// not given that kind.
core::Status verify_downloaded_file(const fs::path& model_dir, const RemoteModelFile& file) {
    auto full = resolve_model_relative_path(model_dir, file.path);
    if (!full)
        return core::failed(full);
    std::error_code ec;
    const fs::file_status st = fs::status(*full, ec);
    if (ec || !fs::exists(st))
        return core::fail(core::ErrorKind::Mismatch, "模型文件缺失: {}", full->string());
    const uint64_t size = fs::file_size(*full, ec);
    if (ec)
        return core::fail(core::Error(ec.message())
                              .context(fmt::format("读取模型文件元信息失败: {}", full->string())));
    if (size != file.size_bytes)
        return core::fail(core::ErrorKind::Mismatch,
                          "模型文件大小校验失败: {} (expected {}, got {})", file.path,
                          file.size_bytes, size);
    auto digest = hash_file(*full);
    if (!digest)
        return core::failed(digest);
    // hash_file returns lower-case digits, while the catalog may use either case, so only the
    // catalog's side is converted.
    if (*digest != text::ascii_lower(file.sha256))
        return core::fail(core::ErrorKind::Mismatch, "模型文件 hash 校验失败: {}", file.path);
    return {};
}

core::Status download_one_file(const net::Client& client, std::string_view base_url,
                               const fs::path& model_dir, const RemoteModelFile& file,
                               uint64_t total, uint64_t& downloaded) {
    // Both the address and the destination are worked out before the disk is touched, so a bad
    // path fails without creating or removing anything.
    auto url = file_url(base_url, file.path);
    if (!url)
        return core::failed(url);
    auto destination = resolve_model_relative_path(model_dir, file.path);
    if (!destination)
        return core::failed(destination);
    std::error_code ec;
    // A file path may contain folders of its own, such as "a/b.bin", which must exist before the
    // partial file can be opened beside its destination.
    if (const fs::path parent = destination->parent_path(); !parent.empty()) {
        ec = resource_path::create_private_dirs(parent);
        if (ec)
            return core::fail(core::Error(ec.message())
                                  .context(fmt::format("创建模型文件目录失败: {}", parent.string()))
                                  .kind(core::ErrorKind::Unwritable));
    }
    const fs::path partial = partial_download_path(*destination);

    if (metadata_readable(*destination)) {
        // Nothing is added to the count for a complete file, because install_default_model has
        // already counted it.
        if (verify_downloaded_file(model_dir, file)) {
            report_progress(downloaded, total);
            return {};
        }
        // A file with the wrong content is dropped and fetched again instead of being taken for
        // finished.
        fs::remove(*destination, ec);
    }

    net::DownloadHooks hooks;
    // The hooks hold references to this call's parameters and locals, so they must not outlive it.
    hooks.on_bytes = [&](uint64_t, uint64_t chunk) {
        downloaded = saturating_add(downloaded, chunk);
        report_progress(downloaded, total);
    };
    // The offset is only logged. Those bytes were counted when the install started or as chunks of
    // an earlier attempt, and adding them here would count them twice.
    hooks.on_resumed = [&](uint64_t offset) {
        LOG.info("继续下载模型文件: file={}, downloaded={} bytes", file.path, offset);
    };
    net::DownloadLimits limits;
    limits.connect = CONNECT_TIMEOUT;
    limits.total = REQUEST_TIMEOUT;
    // Files are verified together once all have arrived, so no digest is checked here.
    auto done = net::download_resumable(client, *url, *destination, file.size_bytes, std::nullopt,
                                        hooks, limits);
    if (done)
        return {};
    net::DownloadFailure& f = done.error();
    using Kind = net::DownloadFailure::Kind;
    // Each case adds its context and the kind that picks the user's message: Interrupted for the
    // network, Unwritable for the disk, Mismatch for a wrong size. OpenPartial alone adds context
    // but leaves the kind of its cause as it is.
    switch (f.kind) {
        case Kind::HttpStatus:
            return core::fail(std::move(f.cause)
                                  .context(fmt::format("下载模型文件返回非 2xx: {}", *url))
                                  .kind(core::ErrorKind::Interrupted));
        case Kind::OpenPartial:
            return core::fail(std::move(f.cause).context(
                fmt::format("打开临时模型文件失败: {}", partial.string())));
        case Kind::CreatePartial:
            return core::fail(
                std::move(f.cause)
                    .context(fmt::format("创建临时模型文件失败: {}", partial.string()))
                    .kind(core::ErrorKind::Unwritable));
        case Kind::Write:
            return core::fail(std::move(f.cause)
                                  .context(fmt::format("写入模型文件失败: {}", partial.string()))
                                  .kind(core::ErrorKind::Unwritable));
        case Kind::TooLarge:
        case Kind::Short:
            return core::fail(size_mismatch(file, f.received));
        case Kind::Transfer:
            // Whether the response head had arrived decides the wording: reading the file broke
            // off, or the request itself failed.
            return core::fail(std::move(f.cause)
                                  .context(f.head_received
                                               ? fmt::format("读取模型文件分片失败: {}", *url)
                                               : fmt::format("下载模型文件失败: {}", *url))
                                  .kind(core::ErrorKind::Interrupted));
        case Kind::Rename:
            return core::fail(std::move(f.cause)
                                  .context(fmt::format("模型文件落盘失败: {} -> {}",
                                                       partial.string(), destination->string()))
                                  .kind(core::ErrorKind::Unwritable));
        case Kind::HashRead:
        case Kind::HashMismatch:
            break;  // no digest was asked for
    }
    return core::fail(std::move(f.cause));
}

// Every failure is retried, whatever its kind. With the default unit the pauses are 1500 ms after
// the first attempt and 3000 ms after the second; the third returns at once. The byte count is not
// reset in between, since the partial file may still hold what it counted.
core::Status download_one_file_with_retries(const net::Client& client, std::string_view base_url,
                                            const fs::path& model_dir, const RemoteModelFile& file,
                                            uint64_t total, uint64_t& downloaded,
                                            std::chrono::milliseconds retry_delay_unit) {
    for (int attempt = 1;; ++attempt) {
        auto done = download_one_file(client, base_url, model_dir, file, total, downloaded);
        if (done || attempt >= DOWNLOAD_ATTEMPTS)
            return done;
        LOG.warn("下载模型文件失败，将重试: file={}, attempt={}/{}, err={}", file.path, attempt,
                 DOWNLOAD_ATTEMPTS, done.error().chain());
        std::this_thread::sleep_for(retry_delay_unit * attempt);
    }
}

core::Result<std::pair<ModelCatalog, LocalModelState>> install_default_model(
    const InstallOptions& options) {
    auto catalog = fetch_catalog();
    if (!catalog)
        return core::failed(catalog);
    const auto entry_it =
        std::find_if(catalog->models.begin(), catalog->models.end(),
                     [&](const RemoteModelSpec& m) { return m.id == catalog->default_model_id; });
    // A default id that matches no listed model ends the install before any folder is made.
    if (entry_it == catalog->models.end())
        return core::fail(core::ErrorKind::Unavailable, "catalog 中未找到默认模型");
    // A copy, so that it does not point into the catalog, which is moved into the result at the
    // end.
    const RemoteModelSpec entry = *entry_it;

    uint64_t total = 0;
    for (const RemoteModelFile& file : entry.download.files)
        total = saturating_add(total, file.size_bytes);
    // Covers both an empty file list and a list of nothing but zero-byte files.
    if (total == 0)
        return core::fail(core::ErrorKind::Unavailable, "默认模型文件总大小为 0");

    const fs::path model_dir = staging_root() / staging_dir_name(entry.id, entry.version);
    std::error_code ec;
    ec = resource_path::create_private_dirs(model_dir);
    if (ec)
        return core::fail(
            core::Error(ec.message())
                .context(fmt::format("创建模型 staging 目录失败: {}", model_dir.string()))
                .kind(core::ErrorKind::Unwritable));

    // What an earlier, interrupted install left counts as downloaded already.
    uint64_t downloaded = 0;
    // Suppose files of 100, 50 and 30 bytes, the first complete, the second with 20 bytes in its
    // partial file, the third absent. The count starts at 100 + 20 = 120 of 180, and the remaining
    // 30 + 30 bytes bring it to 180.
    for (const RemoteModelFile& file : entry.download.files) {
        auto destination = resolve_model_relative_path(model_dir, file.path);
        // A bad path is passed over here because download_one_file resolves it again and reports
        // the failure.
        if (!destination)
            continue;
        if (metadata_readable(*destination) && verify_downloaded_file(model_dir, file)) {
            downloaded = saturating_add(downloaded, file.size_bytes);
            continue;
        }
        // The error code decides, not the length: for a missing partial file file_size returns the
        // largest possible value. The cap keeps an overlong partial file from counting for more
        // than its file.
        if (const uint64_t length = fs::file_size(partial_download_path(*destination), ec); !ec)
            downloaded = saturating_add(downloaded, std::min(length, file.size_bytes));
    }
    report_progress(downloaded, total);

    const net::Client client;
    // The files come one after another, and the first to fail all its attempts ends the install.
    for (const RemoteModelFile& file : entry.download.files) {
        if (auto done =
                download_one_file_with_retries(client, entry.download.base_url, model_dir, file,
                                               total, downloaded, options.retry_delay_unit);
            !done)
            return core::failed(done);
    }

    update_status(status::Verifying{});
    // Files found complete earlier are hashed once more, so activation starts only when every
    // listed file has passed in this same pass.
    for (const RemoteModelFile& file : entry.download.files)
        if (auto ok = verify_downloaded_file(model_dir, file); !ok)
            return core::failed(ok);

    update_status(status::Activating{});
    auto state = activate_downloaded_model(catalog->catalog_version, entry, model_dir);
    if (!state)
        return core::failed(state);
    return std::pair{std::move(*catalog), std::move(*state)};
}

}  // namespace sonvik::model_manager

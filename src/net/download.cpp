/*
 * Downloads a file of known size into a ".part" neighbour and renames it once the size and, if
 * given, the SHA-256 match. What is already on disk is considered first: it can finish the job
 * without a request or supply the offset to resume from. The head callback opens the partial file
 * and sets the running count, so it must run before the chunk callback, which writes and counts.
 * Both leave their reason for stopping in a shared slot that is read after the transfer.
 */
#include "net/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "core/unique_fd.h"
#include "net/evp.h"
#include "net/http_client.h"

namespace sonvik::net {

namespace fs = std::filesystem;

namespace {

// The test subtracts from the maximum so that it cannot overflow itself: with a at the maximum
// minus 2 and b = 5, 5 > 2 gives the maximum instead of a wrapped 2.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

core::Error io_error(int err) {
    return core::Error(std::strerror(err));
}

std::unexpected<DownloadFailure> failed(DownloadFailure::Kind kind, core::Error cause) {
    return std::unexpected(DownloadFailure{.kind = kind, .cause = std::move(cause)});
}

void bytes(const DownloadHooks& hooks, std::uint64_t done, std::uint64_t chunk) {
    if (hooks.on_bytes)
        hooks.on_bytes(done, chunk);
}

// The file has `size` bytes and, when one is asked for, that digest. Read failures count as
// a mismatch here: the caller downloads the file again.
bool complete(const fs::path& path, std::uint64_t size, std::optional<std::string_view> sha256) {
    std::error_code ec;
    // On failure file_size returns the largest value and sets ec; testing ec afterwards also
    // covers a `size` that happens to equal that value.
    if (fs::file_size(path, ec) != size || ec)
        return false;
    if (!sha256)
        return true;
    auto digest = hash_file(path, "");
    return digest && *digest == text::ascii_lower(*sha256);
}

std::expected<void, DownloadFailure> move_into_place(const fs::path& partial,
                                                     const fs::path& destination) {
    std::error_code ec;
    // Both paths share a folder, so this is a rename within one directory, which replaces an
    // existing destination in one step.
    fs::rename(partial, destination, ec);
    if (ec)
        return failed(DownloadFailure::Kind::Rename, core::Error(ec.message()));
    return {};
}

}  // namespace

// Reads in 1 MiB pieces, so memory use does not grow with the file, and returns lower-case hex;
// callers lower-case the expected digest before comparing. An empty file is no error and gives the
// digest of no bytes.
core::Result<std::string> hash_file(const fs::path& path, std::string_view read_context,
                                    std::stop_token stop) {
    auto read_error = [&](int err) {
        return core::fail(io_error(err).context(std::string(read_context)));
    };
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return read_error(errno);

    EvpMdContext ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return core::fail("SHA-256 不可用");

    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        if (stop.stop_requested())
            return core::fail("已停止读取: {}", path.string());
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data came; the retry passes the stop check
            // again.
            if (errno == EINTR)
                continue;
            return read_error(errno);
        }
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return core::fail("SHA-256 不可用");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return core::fail("SHA-256 不可用");

    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    // Two digits per byte, high half first: 0xa7 gives 'a' then '7'. SHA-256's 32 bytes make 64
    // characters.
    for (unsigned int i = 0; i < length; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0x0f];
    }
    return hex;
}

// The name depends on the destination alone, so a later call finds what an earlier one left:
// "model.onnx" gives "model.onnx.part" in the same folder.
fs::path partial_download_path(const fs::path& destination) {
    std::string name = text::lossy_utf8(destination.filename().string());
    if (name.empty())
        name = "download";
    fs::path partial = destination;
    partial.replace_filename(fmt::format("{}.part", name));
    return partial;
}

std::expected<void, DownloadFailure> download_resumable(
    const Client& client, const std::string& url, const fs::path& destination, std::uint64_t size,
    std::optional<std::string_view> sha256, const DownloadHooks& hooks,
    const DownloadLimits& limits) {
    using Kind = DownloadFailure::Kind;
    const fs::path partial = partial_download_path(destination);
    std::error_code ec;

    // The link itself is looked at, so a dangling one counts as existing, fails the check and is
    // removed. Without a digest an existing destination is not accepted on its size; it is
    // downloaded again and replaced by the rename.
    if (sha256 && fs::exists(fs::symlink_status(destination, ec))) {
        if (complete(destination, size, sha256)) {
            // The full size with a chunk of 0: the bytes are there, but none arrived in this call.
            bytes(hooks, size, 0);
            return {};
        }
        fs::remove(destination, ec);
    }

    std::uint64_t offset = 0;
    // For a size of 100, a partial of 40 bytes resumes at 40, one of 120 is removed, and one of
    // exactly 100 is either moved into place or, on a digest mismatch, removed. A missing partial
    // sets ec and leaves the offset at 0.
    if (const std::uint64_t length = fs::file_size(partial, ec); !ec) {
        if (length < size) {
            offset = length;
        } else if (length > size || !complete(partial, size, sha256)) {
            fs::remove(partial, ec);
        } else {
            if (auto moved = move_into_place(partial, destination); !moved)
                return moved;
            bytes(hooks, size, 0);
            return {};
        }
    }

    Request request;
    request.url = url;
    request.timeouts.connect = limits.connect;
    request.timeouts.total = limits.total;
    request.https_only = limits.https_only;
    request.max_redirects = limits.max_redirects;
    if (offset > 0)
        request.range_from = offset;

    std::optional<DownloadFailure> failure;  // our own reason to stop the transfer
    core::UniqueFd out;
    std::uint64_t written = 0;
    auto on_head = [&](const Head& head) {
        // Refused before a file is opened, so an error page never overwrites a partial that a
        // later call could resume.
        if (head.status >= 400 && head.status <= 599) {
            failure = DownloadFailure{
                .kind = Kind::HttpStatus,
                .cause = core::Error(fmt::format("HTTP status {}", status_text(head.status))),
                .status = head.status};
            return false;
        }
        // Without O_CREAT the open fails if the partial has vanished, rather than appending the
        // tail to an empty file. Counting starts at the offset, so the size checks cover old and
        // new bytes together.
        if (offset > 0 && head.status == 206) {
            out = core::UniqueFd(::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            if (!out) {
                failure = DownloadFailure{.kind = Kind::OpenPartial, .cause = io_error(errno)};
                return false;
            }
            written = offset;
            if (hooks.on_resumed)
                hooks.on_resumed(offset);
            return true;
        }
        // A server that ignores the range sends the whole file again.
        std::error_code ignored;
        if (offset > 0)
            fs::remove(partial, ignored);
        out =
            core::UniqueFd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out) {
            failure = DownloadFailure{.kind = Kind::CreatePartial, .cause = io_error(errno)};
            return false;
        }
        written = 0;
        return true;
    };
    // `written` never exceeds `size`, so the subtraction below cannot wrap. With size 100 and 90
    // written, a chunk of 11 is refused whole and reported as 101 received.
    auto on_chunk = [&](std::string_view chunk) {
        // More bytes than promised: stop now rather than fill the disk.
        if (chunk.size() > size - written) {
            failure = DownloadFailure{.kind = Kind::TooLarge,
                                      .cause = core::Error("too many bytes"),
                                      .received = saturating_add(written, chunk.size())};
            return false;
        }
        size_t done = 0;
        // A write may take only part of the chunk; the loop goes on from where it stopped.
        while (done < chunk.size()) {
            const ssize_t n = ::write(out.get(), chunk.data() + done, chunk.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                failure = DownloadFailure{.kind = Kind::Write, .cause = io_error(errno)};
                return false;
            }
            done += static_cast<size_t>(n);
        }
        // Counted once the whole chunk is written, so reported progress does not run ahead of the
        // file.
        written = saturating_add(written, chunk.size());
        bytes(hooks, written, chunk.size());
        return true;
    };
    auto head = client.stream(request, on_head, on_chunk);
    out.reset();
    // Our own reason comes first, because it says more than whatever the client reports about the
    // stopped transfer.
    if (failure)
        return std::unexpected(std::move(*failure));
    if (!head)
        return std::unexpected(DownloadFailure{.kind = Kind::Transfer,
                                               .cause = std::move(head.error().error),
                                               .head_received = head.error().head_received});
    // As with a failed transfer, the partial stays on disk and its length becomes the next call's
    // offset.
    if (written != size)
        return std::unexpected(DownloadFailure{
            .kind = Kind::Short, .cause = core::Error("body ended early"), .received = written});
    if (sha256) {
        // The whole file is read back, so bytes kept from an earlier call are covered too. A read
        // failure leaves the partial in place; a mismatch removes it, and the next call starts
        // from zero.
        auto digest = hash_file(partial, "");
        if (!digest)
            return failed(Kind::HashRead, std::move(digest.error()));
        if (*digest != text::ascii_lower(*sha256)) {
            fs::remove(partial, ec);
            return failed(Kind::HashMismatch, core::Error("SHA-256 mismatch"));
        }
    }
    return move_into_place(partial, destination);
}

}  // namespace sonvik::net

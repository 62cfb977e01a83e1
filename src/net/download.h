#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sonvik::net {

class Client;

// SHA-256 of a file's contents as 64 lower-case hexadecimal characters, read in chunks so a
// large file never sits in memory whole. I/O failures carry `read_context` as their context.
// A stop requested meanwhile ends the reading between two chunks, as a failure.
core::Result<std::string> hash_file(const std::filesystem::path& path,
                                    std::string_view read_context, std::stop_token stop = {});

// The file beside `destination` that holds its bytes while they arrive: "<name>.part".
std::filesystem::path partial_download_path(const std::filesystem::path& destination);

struct DownloadFailure {
    enum class Kind {
        HttpStatus,     // the server answered 4xx or 5xx (`status`)
        OpenPartial,    // the partial file could not be opened to continue it
        CreatePartial,  // the partial file could not be created
        Write,          // writing the partial file failed
        TooLarge,       // more bytes arrived than expected (`received` so far)
        Transfer,       // the request failed (`head_received`: while the body was read)
        Short,          // the body ended early (`received` in all)
        HashRead,       // the finished file could not be read back
        HashMismatch,   // the finished file's SHA-256 is not the one expected
        Rename,         // the finished file could not be moved into place
    };
    Kind kind;
    core::Error cause;
    int status = 0;
    std::uint64_t received = 0;
    bool head_received = false;
};

struct DownloadLimits {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds total{1'200'000};
    bool https_only = false;
    long max_redirects = 10;
};

// Called after each chunk with the file's byte count so far (a resumed part included) and the
// chunk's size; once with a chunk of 0 when the file was already complete.
using BytesHandler = std::function<void(std::uint64_t done, std::uint64_t chunk)>;

struct DownloadHooks {
    BytesHandler on_bytes;
    // The server honoured the range: the transfer continues after `offset` bytes.
    std::function<void(std::uint64_t offset)> on_resumed;
};

// Fetches `url` into `destination` through "<destination>.part": a partial file continues with
// a range request when the server honours it (206) and starts over otherwise (200); the
// transfer stops as soon as more than `size` bytes arrive; the file is renamed into place once
// it has exactly `size` bytes and, when `sha256` is given, that digest (a mismatching file is
// removed, so the next attempt starts afresh). With `sha256`, a destination that already has
// the right size and digest counts as done.
std::expected<void, DownloadFailure> download_resumable(
    const Client& client, const std::string& url, const std::filesystem::path& destination,
    std::uint64_t size, std::optional<std::string_view> sha256, const DownloadHooks& hooks,
    const DownloadLimits& limits = {});

}  // namespace sonvik::net

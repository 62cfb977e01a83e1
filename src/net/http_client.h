#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace sonvik::net {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

// Every limit is optional; an absent one means libcurl's default (connect) or no limit.
struct Timeouts {
    std::optional<Millis> connect;
    // From the start of the request until the whole response head has arrived.
    std::optional<Millis> head;
    // The whole exchange, body included.
    std::optional<Millis> total;
};

struct Request {
    std::string method = "GET";
    std::string url;  // http:// or https:// only
    Headers headers;
    std::optional<std::string> body;
    // Off for anything that carries a secret, so it cannot be handed to another host.
    bool follow_redirects = true;
    long max_redirects = 10;
    // Neither the request nor any redirect may use anything but https.
    bool https_only = false;
    Timeouts timeouts;
    // The transfer stops with BodyTooLarge once more bytes than this arrive.
    std::optional<std::uint64_t> max_body_bytes;
    // Adds "Range: bytes=<offset>-".
    std::optional<std::uint64_t> range_from;
    // Certificates (a PEM file) to trust instead of the system's. Only tests set it, for an
    // https server of their own on the loopback address; peers are verified all the same.
    std::optional<std::string> trusted_certificates;
    // A stop requested meanwhile ends the transfer (Cancelled). The end of the run (the quit)
    // ends every transfer in any case.
    std::stop_token stop;
};

struct Head {
    int status = 0;
    Headers headers;  // in arrival order, names as the server wrote them

    // First header of that name, compared without letter case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Response {
    Head head;
    std::string body;
};

enum class FailureKind {
    BadUrl,        // no scheme, a scheme other than http/https, or unparsable
    HeadTimeout,   // the head limit ran out
    Timeout,       // the whole-exchange limit (or the connect limit) ran out
    BodyTooLarge,  // more than max_body_bytes arrived
    Cancelled,     // a callback asked to stop
    Transport,     // resolve, connect, TLS, protocol, a connection cut off
};

struct Failure {
    FailureKind kind;
    bool head_received;  // the failure came while the body was being read
    core::Error error;   // never names the URL, a header or a key
};

template <typename T>
using Result = std::expected<T, Failure>;

// Return false to stop the transfer (the result is then Cancelled).
using HeadHandler = std::function<bool(const Head&)>;
using ChunkHandler = std::function<bool(std::string_view)>;

// One request at a time per call; safe to use from several threads at once.
// Proxies come from the environment, TLS peers and host names are always verified.
class Client {
public:
    Client();

    // Buffers the whole body.
    Result<Response> send(const Request& request) const;
    // Hands the head, then each chunk as it arrives, to the callbacks.
    Result<Head> stream(const Request& request, const HeadHandler& on_head,
                        const ChunkHandler& on_chunk) const;
};

// The standard reason phrase ("Not Found"), or "" for a code we do not know.
std::string_view reason_phrase(int status);
// "404 Not Found"; the bare code for an unknown one.
std::string status_text(int status);
// The address as logs and errors show it: any "user:password@" is left out.
std::string shown_url(std::string_view url);

}  // namespace sonvik::net

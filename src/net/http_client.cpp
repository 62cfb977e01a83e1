/*
 * Runs one HTTP exchange per call on libcurl handles created for that call, and turns its outcome
 * into a Head or a Failure. stream() points a Transfer on its own stack at the request and
 * handlers; libcurl's callbacks fill it on the calling thread while curl_multi_perform runs, so it
 * needs no lock. Between those steps the loop checks stop requests and deadlines. Afterwards the
 * loop's reason for stopping is judged first, then the callbacks' flags, then libcurl's code.
 * send() is stream() with a handler that gathers the body.
 */
#include "net/http_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "core/text.h"
#include "core/workers.h"
#include "net/curl_library.h"

namespace sonvik::net {
namespace {

// The sizes are compared first, so std::equal cannot run past the end of `b`. The casts matter
// because std::tolower is undefined for a negative char, which a header byte above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// CR and LF are cut only at the back, where a header line ends. For a bare "\r\n" the first loop
// stops at once and the second removes both characters, leaving the empty view by which
// on_header_line recognises the end of a head.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

Failure failure(FailureKind kind, bool head_received, std::string text) {
    return Failure{kind, head_received, core::Error(std::move(text))};
}

// libcurl would guess "http" for a bare host name; we want such a URL to fail instead.
// The URL's scheme as libcurl reads it, lower-cased; none for a URL it cannot parse.
std::optional<std::string> scheme_of(const CurlFunctions& c, const std::string& url) {
    // No flags are passed to curl_url_set, so a URL without a scheme is a parse error. The
    // caller's comparison treats an absent scheme like a wrong one, which makes every nullopt here
    // a BadUrl.
    CurlUrl handle(c.curl_url());
    if (!handle)
        return std::nullopt;
    if (c.curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* raw = nullptr;
    if (c.curl_url_get(handle.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK)
        return std::nullopt;
    // libcurl allocated this string, so an owner takes it before the lower-casing, which may
    // throw.
    CurlText scheme(raw);
    return text::ascii_lower(scheme.get());
}

// What the two callbacks share with stream() through libcurl's user pointer. The three pointers
// refer to the caller's arguments, which stay valid because stream() returns only when the
// transfer is over. The flags record why a callback broke off, since libcurl itself would report
// just a write error.
struct Transfer {
    const Request* request = nullptr;
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    Head head;
    bool head_done = false;
    bool cancelled = false;
    bool too_large = false;
    std::uint64_t received = 0;

    // Tells the answer the caller wants from those before it. A 103 is interim, and a 302 with
    // Location is skipped while redirects are followed. A 304 without Location is final, and so is
    // a 302 when following is off.
    bool final_head() const {
        if (head.status >= 100 && head.status < 200)
            return false;
        if (request->follow_redirects && head.status >= 300 && head.status < 400 &&
            head.header("Location"))
            return false;
        return true;
    }
};

// libcurl calls this once per header line, with data that is not null-terminated, hence the view
// of exactly `n` bytes. Returning any other count than `n` aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (t->head_done)
        return n;  // trailers
    if (line.starts_with("HTTP/")) {
        // A status line opens a new head, so what an interim answer or a redirect left behind is
        // dropped; otherwise its headers would mix with those of the final answer.
        t->head.headers.clear();
        t->head.status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            int code = 0;
            // Reads digits up to the first other character: "HTTP/1.1 404 Not Found" gives 4, 40,
            // 404 and stops at the space. Without any space the status stays 0.
            for (size_t i = space + 1;
                 i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                code = code * 10 + (line[i] - '0');
            t->head.status = code;
        }
        return n;
    }
    if (trim(line).empty()) {
        if (t->final_head()) {
            t->head_done = true;
            // An empty handler counts as consent; send() relies on that by passing none. The
            // handler runs before any body chunk is delivered, so it can refuse an answer by its
            // status or headers alone.
            if (*t->on_head && !(*t->on_head)(t->head)) {
                t->cancelled = true;
                return 0;
            }
        }
        return n;
    }
    // Splitting at the first colon leaves later ones in the value, as in a Location that holds a
    // full URL. A line without a colon is ignored but still accepted.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t->head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // The chunk is counted before it is handed on, so the handler does not see the one that breaks
    // the limit. With a limit of 1000 and 900 bytes received, a chunk of 100 passes, while one of
    // 200 makes 1100 and stops the transfer.
    t->received += n;
    if (t->request->max_body_bytes && t->received > *t->request->max_body_bytes) {
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (*t->on_chunk && !(*t->on_chunk)(std::string_view(data, n))) {
        t->cancelled = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

}  // namespace

std::optional<std::string> Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            return value;
    return std::nullopt;
}

// The library is loaded by the first request, not here: clients are made at start-up.
Client::Client() = default;

// The body grows in memory as chunks arrive, bounded only when the request sets max_body_bytes. On
// failure the part gathered so far is discarded with `response`.
Result<Response> Client::send(const Request& request) const {
    Response response;
    auto head = stream(request, {}, [&](std::string_view chunk) {
        response.body.append(chunk);
        return true;
    });
    if (!head)
        return core::failed(head);
    response.head = std::move(*head);
    return response;
}

Result<Head> Client::stream(const Request& request, const HeadHandler& on_head,
                            const ChunkHandler& on_chunk) const {
    using Clock = std::chrono::steady_clock;
    const auto& library = curl();
    if (!library)
        return std::unexpected(failure(FailureKind::Transport, false, library.error().chain()));
    const CurlFunctions& c = *library;
    const std::optional<std::string> scheme = scheme_of(c, request.url);
    // An absent scheme differs from both strings, so an unparsable URL ends here too. A plain http
    // URL passes even with https_only; libcurl then refuses it through the protocol list below,
    // and that code also becomes BadUrl.
    if (scheme != "http" && scheme != "https")
        return std::unexpected(
            failure(FailureKind::BadUrl, false, "URL 无效或协议不受支持 (仅允许 http/https)"));

    CurlEasy easy(c.curl_easy_init());
    CurlMulti multi(c.curl_multi_init());
    if (!easy || !multi)
        return std::unexpected(failure(FailureKind::Transport, false, "无法创建 HTTP 请求"));

    Transfer t;
    t.request = &request;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;

    CURL* h = easy.get();
    c.curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    const char* protocols = request.https_only ? "https" : "http,https";
    c.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    // A request that starts on https stays on it: a redirect to plain http would hand what it
    // carries (a transcript, a download) to anyone on the way.
    c.curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : protocols);
    c.curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    c.curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.trusted_certificates)
        c.curl_easy_setopt(h, CURLOPT_CAINFO, request.trusted_certificates->c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsafe with requests
    // running on several threads.
    c.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    c.curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    c.curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    c.curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    c.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    c.curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (request.timeouts.connect)
        c.curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(request.timeouts.connect->count()));
    if (request.timeouts.total)
        c.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                           static_cast<long>(request.timeouts.total->count()));

    if (request.method == "GET") {
        c.curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        c.curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // This replaces only the method word in the request line; whether a body is sent depends
        // on the fields set below.
        c.curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // The explicit size lets the body contain null bytes, where libcurl would otherwise
        // measure it with strlen. libcurl does not copy the data, so request.body must stay
        // unchanged until the transfer ends.
        c.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body->size()));
        c.curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    }

    CurlList headers;
    auto add_header = [&](const std::string& line) {
        // Append returns the head of the extended list, usually the same pointer as before. The
        // old owner therefore lets go first, as reset() would otherwise free nodes that `next`
        // still uses. If append fails, the list built so far remains owned.
        if (curl_slist* next = c.curl_slist_append(headers.get(), line.c_str())) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (const auto& [name, value] : request.headers)
        add_header(name + ": " + value);
    // An offset of 500 becomes "bytes=500-", everything from the 501st byte on. The server may
    // ignore it and answer 200, so callers need to look at the status.
    if (request.range_from)
        add_header("Range: bytes=" + std::to_string(*request.range_from) + "-");
    // A POST body of ours is never sent in two steps.
    if (request.body)
        add_header("Expect:");
    if (headers)
        c.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (c.curl_multi_add_handle(multi.get(), h) != CURLM_OK)
        return std::unexpected(failure(FailureKind::Transport, false, "无法启动 HTTP 请求"));
    // Declared after the handles and the header list, so it is destroyed first on every return
    // below: the easy handle leaves the multi handle before either of them, or the list it reads,
    // is freed.
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl()->curl_multi_remove_handle(m, e); }
    } detach{multi.get(), h};

    const auto start = Clock::now();
    std::optional<FailureKind> stopped;
    // Nobody waits for an answer once the run ends: a server that never answers must not
    // hold up the quit.
    const std::stop_token run_ends = core::workers().stop_token();
    int running = 1;
    while (true) {
        // The callbacks run inside this call. Completion is tested before the stop tokens and
        // deadlines, so a transfer that has just finished counts as finished even if a stop came
        // meanwhile.
        if (c.curl_multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        if (running == 0)
            break;
        if (request.stop.stop_requested() || run_ends.stop_requested()) {
            stopped = FailureKind::Cancelled;
            break;
        }
        const auto now = Clock::now();
        // The longest sleep, and so roughly the delay before a stop request is noticed on an idle
        // connection.
        auto wait = Millis(100);
        if (!t.head_done && request.timeouts.head) {
            const auto left =
                std::chrono::duration_cast<Millis>(start + *request.timeouts.head - now);
            if (left <= Millis(0)) {
                stopped = FailureKind::HeadTimeout;
                break;
            }
            // The cast drops fractions, so one millisecond is added to wake after the deadline
            // rather than just before it: 40.7 ms left gives 40, and a wait of 41.
            wait = std::min(wait, left + Millis(1));
        }
        // libcurl has the same limit from CURLOPT_TIMEOUT_MS. Whichever notices first, the caller
        // gets Timeout.
        if (request.timeouts.total) {
            const auto left =
                std::chrono::duration_cast<Millis>(start + *request.timeouts.total - now);
            if (left <= Millis(0)) {
                stopped = FailureKind::Timeout;
                break;
            }
            wait = std::min(wait, left + Millis(1));
        }
        c.curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }

    if (stopped == FailureKind::HeadTimeout)
        return std::unexpected(failure(FailureKind::HeadTimeout, false, "等待响应头超时"));
    if (stopped == FailureKind::Timeout)
        return std::unexpected(failure(FailureKind::Timeout, t.head_done, "HTTP 请求超时"));
    if (stopped == FailureKind::Cancelled)
        return std::unexpected(failure(FailureKind::Cancelled, t.head_done, "HTTP 请求已取消"));

    CURLcode code = CURLE_OK;
    bool finished = false;
    int pending = 0;
    while (CURLMsg* msg = c.curl_multi_info_read(multi.get(), &pending)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
            code = msg->data.result;
            finished = true;
        }
    }
    // No completion message means that curl_multi_perform itself failed and the loop was left
    // early.
    if (!finished)
        return std::unexpected(failure(FailureKind::Transport, t.head_done, "HTTP 请求中断"));
    // These flags come before `code`, because a callback that broke off also leaves a libcurl
    // error there, which would be reported as Transport.
    if (t.too_large)
        return std::unexpected(failure(FailureKind::BodyTooLarge, true, "响应体超过大小上限"));
    if (t.cancelled)
        return std::unexpected(failure(FailureKind::Cancelled, t.head_done, "HTTP 请求已取消"));
    if (code == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(failure(FailureKind::Timeout, t.head_done, "HTTP 请求超时"));
    if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)
        return std::unexpected(failure(FailureKind::BadUrl, t.head_done,
                                       "URL 无效或协议不受支持 (仅允许 http/https)"));
    // curl_easy_strerror names the failure without the host or the address.
    if (code != CURLE_OK)
        return std::unexpected(
            failure(FailureKind::Transport, t.head_done, c.curl_easy_strerror(code)));
    if (!t.head_done) {
        // A head without a blank line can only come from a cut-off connection.
        return std::unexpected(failure(FailureKind::Transport, false, "未收到完整的响应头"));
    }
    return std::move(t.head);
}

namespace {

// The phrase views a string literal, so the view that reason_phrase returns stays valid for the
// whole run.
struct Reason {
    int status;
    std::string_view phrase;
};

// The registered status codes with their usual phrases, in code order.
constexpr Reason REASONS[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view reason_phrase(int status) {
    for (const Reason& reason : REASONS)
        if (reason.status == status)
            return reason.phrase;
    return "";
}

std::string status_text(int status) {
    // Pads to three digits, so a status of 0, left by an unreadable status line, shows as "000".
    std::string text = fmt::format("{:03}", status);
    const auto phrase = reason_phrase(status);
    if (!phrase.empty()) {
        text += ' ';
        text += phrase;
    }
    return text;
}

std::string shown_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    const auto authority = scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", authority);
    const auto at =
        url.rfind('@', authority_end == std::string_view::npos ? url.size() : authority_end);
    if (at == std::string_view::npos || at < authority)
        return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

}  // namespace sonvik::net

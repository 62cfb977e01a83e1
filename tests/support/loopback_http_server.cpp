#include "support/loopback_http_server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sonvik::test {
namespace {

// Header names are compared without regard to case, as HTTP wants. The casts matter because
// tolower is undefined for negative char values.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    const auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

std::string standard_reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // hung up into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Gives the first match when a header is repeated. Missing and empty headers both give an empty
// string; has_header() tells them apart.
std::string LoopbackHttpServer::RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            return value;
    return {};
}

bool LoopbackHttpServer::RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
}

LoopbackHttpServer::LoopbackHttpServer(Script script, std::uint16_t port)
    : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("socket");
    // Lets a fixed port be bound again while old connections to it are still in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("bind/listen");
    // With port 0 the kernel picks a free port, so the real number is known only after bind.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Must exist before the thread starts, because serve() polls it at once.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Nobody reads this value back, so the descriptor stays readable and stops every waiting
    // thread, not just the first. The descriptors are closed only after the join, when no thread
    // uses them any more.
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

LoopbackHttpServer::Reply LoopbackHttpServer::text(int status, std::string body,
                                                   std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    reply.chunks.push_back({Millis(0), std::move(body)});
    return reply;
}

LoopbackHttpServer::Reply LoopbackHttpServer::redirect(int status, std::string location) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<LoopbackHttpServer::RecordedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// True when the whole delay passed, false as soon as the server is stopping; callers then give up
// the reply.
bool LoopbackHttpServer::wait(Millis delay) {
    pollfd p{stop_fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(delay.count())) == 0;
}

void LoopbackHttpServer::serve() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Checked before the listening socket, so no new connection is taken once the server is
        // stopping.
        if (fds[1].revents)
            break;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // One thread per connection, so a reply that is still waiting never holds up the next.
        connections_.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
    // Finished threads stay in the list until here. Joining them before serve() returns means that
    // no handle() outlives the server object it uses.
    for (auto& t : connections_)
        t.join();
}

void LoopbackHttpServer::handle(int fd) {
    std::string data;
    char buffer[4096];
    size_t head_end = std::string::npos;
    auto read_more = [&]() {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // The five seconds apply to each read, not to the whole request. A timeout, a closed
        // connection and a stopping server all end the connection without a reply.
        if (::poll(fds, 2, 5000) <= 0 || fds[1].revents)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<size_t>(n));
        return true;
    };
    // Searches all data so far, since the blank line may arrive split over two reads. Bytes after
    // it already belong to the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
        if (!read_more())
            return;

    RecordedRequest request;
    size_t line_end = data.find("\r\n");
    {
        const std::string line = data.substr(0, line_end);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the method "GET" and the
        // target "/a".
        const auto a = line.find(' ');
        const auto b = line.find(' ', a + 1);
        request.method = line.substr(0, a);
        request.target = line.substr(a + 1, b - a - 1);
    }
    size_t pos = line_end + 2;
    // The last header's line break is the one at head_end, so `pos` ends up past it and the loop
    // stops.
    while (pos < head_end) {
        const size_t next = data.find("\r\n", pos);
        const std::string line = data.substr(pos, next - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        pos = next + 2;
    }
    size_t length = 0;
    if (const std::string cl = request.header("Content-Length"); !cl.empty())
        length = std::stoul(cl);
    // The 4 is the length of the blank line's "\r\n\r\n". Without a Content-Length the body counts
    // as empty.
    while (data.size() < head_end + 4 + length)
        if (!read_more())
            return;
    request.body = data.substr(head_end + 4, length);

    {
        // Recorded before the script runs, so requests that get no reply show up too. The lock is
        // released first, so a script may call requests(); scripts of different connections can
        // run at the same time.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    Reply reply = script_(request);
    if (reply.close_without_reply)
        return;
    if (!wait(reply.delay_before_head))
        return;

    // The headers need the full length before the first chunk goes out.
    std::string whole;
    for (const auto& c : reply.chunks)
        whole += c.data;
    size_t skip = 0;
    const std::string range = request.header("Range");
    // Handles only the open form "bytes=N-". With a body of 10 bytes, "bytes=4-" gives status 206,
    // "bytes 4-9/10" and a Content-Length of 6.
    if (reply.honour_range && range.starts_with("bytes=") && range.ends_with("-")) {
        skip = std::min<size_t>(std::stoul(range.substr(6)), whole.size());
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(skip) + "-" +
                                                        std::to_string(whole.size() - 1) + "/" +
                                                        std::to_string(whole.size()));
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? standard_reason(reply.status) : reply.reason) +
                       "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // When left out, the client learns the end of the body only from the closed connection.
    if (reply.send_content_length)
        head += "Content-Length: " + std::to_string(whole.size() - skip) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!write_all(fd, head))
        return;
    for (const auto& c : reply.chunks) {
        if (!wait(c.delay))
            return;
        // Takes the skipped bytes off the front, chunk by chunk: skipping 4 with chunks of 3 and 7
        // bytes drops the first and sends the last 6 of the second. A dropped chunk's delay still
        // passes.
        const size_t drop = std::min(skip, c.data.size());
        skip -= drop;
        if (drop < c.data.size() && !write_all(fd, c.data.substr(drop)))
            return;
    }
}

// Binds to port 0 to have the kernel pick a free port, then closes the socket without ever
// listening, so connecting there is refused as long as nothing else takes the port.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace sonvik::test

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sonvik::test {

// An HTTP/1.1 server on 127.0.0.1 (a free port unless one is asked for) inside the test process.
// Each connection carries one request; the script decides the reply. Requests are recorded in
// order.
class LoopbackHttpServer {
public:
    using Millis = std::chrono::milliseconds;

    struct Chunk {
        Millis delay{0};  // before this chunk is written
        std::string data;
    };

    struct Reply {
        int status = 200;
        std::string reason;  // "" = a standard phrase for the common codes
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<Chunk> chunks;
        Millis delay_before_head{0};
        bool close_without_reply = false;
        bool send_content_length = true;
        // With a "Range: bytes=N-" request: answer 206 with the body from N on.
        bool honour_range = false;
    };

    struct RecordedRequest {
        std::string method;
        std::string target;  // path and query, as sent
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // First header of that name, compared without letter case; "" when absent.
        std::string header(const std::string& name) const;
        bool has_header(const std::string& name) const;
    };

    using Script = std::function<Reply(const RecordedRequest&)>;

    explicit LoopbackHttpServer(Script script, std::uint16_t port = 0);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    static Reply text(int status, std::string body, std::string content_type = "application/json");
    static Reply redirect(int status, std::string location);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "") const;
    std::vector<RecordedRequest> requests() const;

private:
    void serve();
    void handle(int fd);
    bool wait(Millis delay);  // false when the server is stopping

    Script script_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
    std::vector<std::thread> connections_;  // used by the serving thread only
};

// A loopback port on which nothing listens.
std::uint16_t closed_port();

}  // namespace sonvik::test

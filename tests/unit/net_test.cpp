/*
 * Drives net::Client against servers on the loopback address and checks what a caller gets back: a
 * head and body, or an error with a kind and a head_received flag. Nearly all the tests start a
 * LoopbackHttpServer whose handler makes the reply from the recorded request, send through the
 * fixture's client, and then compare the result with the requests the server saw. The time limits
 * are set well apart from the server's delays, so a slow machine does not blur which limit ended
 * an exchange. The https test runs a Python server in a child process and keeps a plain server
 * beside it, which would record any request that left https. The status text tests need no server.
 */
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/http_client.h"
#include "support/loopback_http_server.h"
#include "support/test_home.h"
#include "support/wait.h"

using namespace sonvik;
using namespace std::chrono_literals;
using Server = test::LoopbackHttpServer;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so one test's client is not carried over into the
// next.
class NetClient : public testing::Test {
protected:
    void SetUp() override {
        // A proxy named in the environment could take the requests meant for the loopback server,
        // and the tests would then measure the proxy.
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            test::set_env(name, nullptr);
    }
    net::Client client;
};

// A GET of `url`, changed by `adjust`.
template <typename F>
net::Request request(std::string url, F adjust) {
    net::Request r;
    r.url = std::move(url);
    // The change runs after the URL is set, so `adjust` sees the complete request and has the last
    // word on each field.
    adjust(r);
    return r;
}
net::Request request(std::string url) {
    // The lambda changes nothing, so the request keeps the defaults of net::Request apart from its
    // URL.
    return request(std::move(url), [](net::Request&) {});
}

}  // namespace

TEST_F(NetClient, RefusesUrlsWithoutHttpScheme) {
    // The bare address and the ftp URL both name this server's port, so a client that tried them
    // anyway would reach a listening socket and be noticed.
    Server server([](const auto&) { return Server::text(200, "x"); });
    const std::string bare = "127.0.0.1:" + std::to_string(server.port()) + "/x";
    for (const std::string& url :
         {bare, std::string("file:///etc/hostname"),
          "ftp://127.0.0.1:" + std::to_string(server.port()) + "/", std::string("")}) {
        auto result = client.send(request(url));
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error().kind, net::FailureKind::BadUrl) << url;
        // The error text must not repeat the URL. An empty string is found at position 0 of any
        // text, so for the empty URL the search uses a control character instead; otherwise that
        // case could not pass.
        EXPECT_EQ(result.error().error.chain().find(url.empty() ? "\x01" : url), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NetClient, PostsBodyAndHeadersAndReadsTheReply) {
    Server server([](const auto&) {
        auto reply = Server::text(404, "{\"error\":\"gone\"}");
        // The padding is there to be removed: "  yes " must come back as "yes". The lookup below
        // uses "x-extra", which also shows that header names are matched without regard to case.
        reply.headers.emplace_back("X-Extra", "  yes ");
        return reply;
    });
    auto result = client.send(request(server.url("/api/x?q=1"), [](auto& r) {
        r.method = "POST";
        r.headers = {{"Content-Type", "application/json"}};
        r.body = "{\"a\":1}";
    }));
    // A 404 is still a completed exchange, so the result holds a value and the caller judges the
    // status. Errors are for exchanges that did not run to their end.
    ASSERT_TRUE(result) << result.error().error.chain();
    EXPECT_EQ(result->head.status, 404);
    EXPECT_EQ(result->head.header("x-extra"), "yes");
    EXPECT_EQ(result->body, "{\"error\":\"gone\"}");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/x?q=1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // An Expect header asks the server for an interim answer before the body is sent, which can
    // cost a round trip or a wait.
    EXPECT_FALSE(requests[0].has_header("Expect"));
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
}

TEST_F(NetClient, RedirectsFollowedOnlyWhenAsked) {
    Server server([](const Server::RecordedRequest& r) {
        if (r.target == "/a")
            return Server::redirect(302, "/b");
        if (r.target == "/file")
            return Server::redirect(302, "file:///etc/hostname");
        return Server::text(200, "landed");
    });
    auto followed = client.send(request(server.url("/a")));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->head.status, 200);
    EXPECT_EQ(followed->body, "landed");

    auto kept = client.send(request(server.url("/a"), [](auto& r) { r.follow_redirects = false; }));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->head.status, 302);
    EXPECT_EQ(kept->head.header("Location"), "/b");
    // The first call makes two requests, /a and then /b, and the second makes only /a, which gives
    // three. A fourth would mean that the redirect was followed although follow_redirects was off.
    EXPECT_EQ(server.requests().size(), 3u);

    // A redirect may not lead out of http/https.
    auto escaped = client.send(request(server.url("/file")));
    ASSERT_FALSE(escaped);
}

TEST_F(NetClient, RangeRequestAndStreamedChunks) {
    Server server([](const auto&) {
        Server::Reply reply;
        // With range_from = 4 the server leaves out the first four of the ten bytes and answers
        // 206, so "4567" and "89" remain. The same handler answers the later request without a
        // range with 200 and all ten bytes.
        reply.honour_range = true;
        reply.chunks = {{0ms, "0123"}, {30ms, "4567"}, {30ms, "89"}};
        return reply;
    });
    std::vector<std::string> chunks;
    int status = 0;
    auto head = client.stream(
        request(server.url("/f"), [](auto& r) { r.range_from = 4; }),
        [&](const net::Head& h) {
            status = h.status;
            return true;
        },
        [&](std::string_view c) {
            chunks.emplace_back(c);
            return true;
        });
    ASSERT_TRUE(head);
    EXPECT_EQ(status, 206);
    EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=4-");
    std::string joined;
    for (const auto& c : chunks)
        joined += c;
    EXPECT_EQ(joined, "456789");
    // Two pieces leave the server 30 ms apart, so at least two calls show that data is handed on
    // as it arrives. The number is a lower bound because the transport may split a piece further.
    EXPECT_GE(chunks.size(), 2u);

    auto plain = client.send(request(server.url("/f")));
    ASSERT_TRUE(plain);
    // Index 1 is the second request this server recorded. Without range_from no Range header may
    // be sent.
    EXPECT_FALSE(server.requests().at(1).has_header("Range"));
    EXPECT_EQ(plain->head.status, 200);
    EXPECT_EQ(plain->body, "0123456789");

    auto stopped =
        client.stream(request(server.url("/f")), [](const net::Head&) { return false; }, {});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, net::FailureKind::Cancelled);
}

TEST_F(NetClient, BodyLimit) {
    Server server([](const auto&) { return Server::text(200, std::string(100, 'x')); });
    // The limit is inclusive: a body of 100 bytes passes with a limit of 100 and fails with 99.
    auto exact = client.send(request(server.url("/"), [](auto& r) { r.max_body_bytes = 100; }));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), 100u);
    auto over = client.send(request(server.url("/"), [](auto& r) { r.max_body_bytes = 99; }));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, net::FailureKind::BodyTooLarge);
    // The limit is hit while the body is read, so the head had already arrived. The flag lets a
    // caller tell this from a failure before any reply.
    EXPECT_TRUE(over.error().head_received);
}

TEST_F(NetClient, HeadAndWholeExchangeTimeouts) {
    Server server([](const Server::RecordedRequest& r) {
        Server::Reply reply;
        if (r.target == "/late-head")
            reply.delay_before_head = 3000ms;
        // The 900 ms gap is longer than the 500 ms head limit used below, so the request would
        // fail if that limit kept running after the head.
        if (r.target == "/slow-body")
            reply.chunks = {{0ms, "a"}, {900ms, "b"}};
        if (r.target == "/stalled-body")
            reply.chunks = {{0ms, "a"}, {3000ms, "b"}};
        return reply;
    });
    const auto start = std::chrono::steady_clock::now();
    auto late =
        client.send(request(server.url("/late-head"), [](auto& r) { r.timeouts.head = 500ms; }));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, net::FailureKind::HeadTimeout);
    EXPECT_FALSE(late.error().head_received);
    // The server holds the head back for 3000 ms. Returning within 2500 ms shows that the client
    // gave up by itself and did not wait for the late reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

    // The head limit ends once the head is in; a slow body is fine.
    auto slow =
        client.send(request(server.url("/slow-body"), [](auto& r) { r.timeouts.head = 500ms; }));
    ASSERT_TRUE(slow) << slow.error().error.chain();
    EXPECT_EQ(slow->body, "ab");

    auto stalled = client.send(
        request(server.url("/stalled-body"), [](auto& r) { r.timeouts.total = 700ms; }));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, net::FailureKind::Timeout);
    EXPECT_TRUE(stalled.error().head_received);
}

TEST_F(NetClient, ConnectionFailures) {
    Server server([](const auto&) {
        Server::Reply reply;
        reply.close_without_reply = true;
        return reply;
    });
    // The connection is made and then closed without a byte of reply, so the failure is a
    // transport one and no head was received.
    auto nothing = client.send(request(server.url("/")));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind, net::FailureKind::Transport);
    EXPECT_FALSE(nothing.error().head_received);

    const std::string url =
        "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/secret-path";
    auto refused = client.send(request(url));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, net::FailureKind::Transport);
    // The error chain may end up in logs or on the screen, so neither the path nor the address of
    // the request may appear in it.
    EXPECT_EQ(refused.error().error.chain().find("secret-path"), std::string::npos);
    EXPECT_EQ(refused.error().error.chain().find("127.0.0.1"), std::string::npos);
}

TEST(NetStatusText, ReasonPhrases) {
    EXPECT_EQ(net::status_text(404), "404 Not Found");
    EXPECT_EQ(net::status_text(400), "400 Bad Request");
    EXPECT_EQ(net::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(net::status_text(305), "305 Use Proxy");
    EXPECT_EQ(net::status_text(207), "207 Multi-Status");
    EXPECT_EQ(net::status_text(425), "425 Too Early");
    // Unassigned codes have no phrase.
    EXPECT_EQ(net::status_text(306), "306");
    EXPECT_EQ(net::status_text(599), "599");

    // Every code of the HTTP status code registry has its phrase.
    std::vector<int> registered = {100, 101, 102, 103, 226, 305, 307, 308, 418, 421, 422,
                                   423, 424, 425, 426, 428, 429, 431, 451, 510, 511};
    for (int code = 200; code <= 208; ++code)
        registered.push_back(code);
    for (int code = 300; code <= 304; ++code)
        registered.push_back(code);
    for (int code = 400; code <= 417; ++code)
        registered.push_back(code);
    for (int code = 500; code <= 508; ++code)
        registered.push_back(code);
    for (int code : registered)
        EXPECT_FALSE(net::reason_phrase(code).empty()) << code;
}

namespace {

// An https server on the loopback address with a certificate of its own, in a Python process:
// a POST to a path of `redirects` is answered 307 to its location, any other request 200.
constexpr const char* TLS_SERVER = R"(
import http.server, ssl, sys
cert, key, port_file = sys.argv[1:4]
redirects = dict(arg.split("=", 1) for arg in sys.argv[4:])
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path in redirects:
            self.send_response(307)
            self.send_header("Location", redirects[self.path])
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_response(200)
            self.send_header("Content-Length", "6")
            self.end_headers()
            self.wfile.write(b"secure")
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".new", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".new", port_file)
server.serve_forever()
)";

}  // namespace

// A request that starts on https never follows a redirect to plain http, where what it carries
// (a transcript, with a 307 that posts it again) would travel in the clear; a redirect that
// stays on https is followed.
TEST_F(NetClient, ARequestThatStartsOnHttpsStaysOnHttps) {
    if (std::system("command -v openssl >/dev/null && command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "openssl and python3 are needed";
    const fs::path dir = test::home();
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // The client connects to an IP address, so the certificate names it as an IP entry in
    // subjectAltName, where TLS clients look for it. It is self-signed, so the requests below must
    // name it as trusted.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 "
                           "-keyout '" +
                           key + "' -out '" + cert + "' 2>/dev/null")
                              .c_str()),
              0);
    Server plain([](const auto&) { return Server::text(200, "in the clear"); });
    // Python writes the port to "port.new" and renames that to this name, so once the file exists
    // its content is complete.
    const fs::path port_file = dir / "port";
    test::write_file(dir / "server.py", TLS_SERVER);
    // The https server's own address is known only once it runs: its redirect to itself names
    // a path of its own, which it answers with 200.
    const std::string script = "exec python3 '" + (dir / "server.py").string() + "' '" + cert +
                               "' '" + key + "' '" + port_file.string() +
                               "' /to-http=" + plain.url("/api/polish") + " /to-https=/landed";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
        // Reached only if execl() fails. _exit() skips the exit handlers and buffers copied from
        // the test process, which must not run twice.
        _exit(127);
    }
    // A failed ASSERT returns from the test early, so the child is stopped in a destructor.
    // waitpid() then collects it, so no zombie is left.
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{pid};
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(port_file); }))
        << "the https server never started";
    const std::string base = "https://127.0.0.1:" + test::read_file(port_file);

    auto post = [&](const std::string& path) {
        return client.send(request(base + path, [&](net::Request& r) {
            r.method = "POST";
            r.body = "{\"raw_text\":\"the transcript\"}";
            r.trusted_certificates = cert;
        }));
    };
    // The Python handler defines only do_POST, so reaching "secure" shows that the 307 was
    // followed with the method kept. A GET to /landed would be answered with an error.
    auto kept = post("/to-https");
    ASSERT_TRUE(kept) << kept.error().error.chain();
    EXPECT_EQ(kept->head.status, 200);
    EXPECT_EQ(kept->body, "secure");

    auto downgraded = post("/to-http");
    ASSERT_FALSE(downgraded);
    // An error alone would not prove enough, since the body could have been sent before the
    // failure. The plain server's empty list shows that nothing arrived there.
    EXPECT_TRUE(plain.requests().empty()) << "the transcript went out over plain http";
}

/*
 * Tests how a model gets from the backend to the disk: fetching the catalog, downloading files
 * with resume and retry, verifying them, and whole installs up to the active model. A loopback
 * HTTP server plays the backend and records its requests, so a test can prove what was asked for
 * and, as important, what was not. The install's state is shared through MODEL_STATE, which
 * snapshot() copies; ProgressWatch samples it from a second thread. The final tests run an
 * activation in a forked process that is killed on the way, then let the parent act as the next
 * start.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "model_manager/activation.h"
#include "model_manager/catalog_fetch.h"
#include "model_manager/download.h"
#include "model_manager/install_errors.h"
#include "model_manager/model_manager.h"
#include "model_manager/startup.h"
#include "net/http_client.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "support/test_home.h"
#include "support/threads.h"
#include "support/wait.h"
#include "unit/model_test_support.h"

using namespace sonvik;
using namespace sonvik::model_manager;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Server = test::LoopbackHttpServer;

namespace {

// The messages the user sees for a failed install.
const std::string NO_CATALOG = "无法获取模型配置，请稍后重试。";
// Shown when a file is missing or has the wrong size or hash; the wording asks for a new download.
const std::string NOT_VERIFIED = "模型文件校验失败，请重新下载。";
// Shown for failures that are neither the network's nor a file's, such as an illegal path or a
// backend address that cannot be determined.
const std::string NOT_PREPARED = "模型准备失败，请稍后重试。";

// The reverse of parse_catalog(), so the server can offer the same specs that a test compares
// with. The version is fixed to "cat-7", which the install tests look for in the result.
std::string catalog_json(const std::vector<RemoteModelSpec>& models,
                         const std::string& default_id) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const RemoteModelSpec& m : models) {
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        for (const RemoteModelFile& f : m.download.files)
            files.push_back({{"path", f.path}, {"size_bytes", f.size_bytes}, {"sha256", f.sha256}});
        list.push_back({{"id", m.id},
                        {"display_name", m.display_name},
                        {"family", m.family},
                        {"version", m.version},
                        {"download", {{"base_url", m.download.base_url}, {"files", files}}},
                        {"entrypoint",
                         {{"model_path", m.entrypoint.model_path},
                          {"tokens_path", m.entrypoint.tokens_path}}}});
    }
    return nlohmann::ordered_json{
        {"catalog_version", "cat-7"}, {"default_model_id", default_id}, {"models", list}}
        .dump();
}

std::string bytes_of(size_t n) {
    std::string s(n, '\0');
    // The pattern repeats every 23 bytes, so a piece written at the wrong offset shows: byte 500
    // is 'r' (500 % 23 = 17) where byte 0 is 'a'. A constant filler would hide such a shift.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// Every Downloading status the install reports, seen from a second thread.
class ProgressWatch {
public:
    ProgressWatch()
        : thread_([this] {
              while (!stop_) {
                  // This samples about once a millisecond. A status that comes and goes between
                  // two samples is missed, and one that lasts is recorded many times, so tests may
                  // check each entry but not how many there are.
                  auto s = snapshot().status;
                  if (auto* d = std::get_if<status::Downloading>(&s)) {
                      std::lock_guard lock(mutex_);
                      seen_.push_back(*d);
                      seen_one_.notify_all();
                  }
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    // A std::thread destroyed while still joinable ends the program, so the destructor also stops
    // and joins, for tests that leave early.
    ~ProgressWatch() { stop(); }
    std::vector<status::Downloading> stop() {
        stop_ = true;
        // The first call joins the thread and a later one finds nothing to join, so the destructor
        // may follow an explicit stop().
        if (thread_.joinable())
            thread_.join();
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Until some progress has been seen: a server that waits for this before it answers keeps
    // a download of a few bytes from ending between two looks.
    bool wait_for_progress() {
        std::unique_lock lock(mutex_);
        // The predicate is tested before waiting, so progress seen earlier counts as well. After
        // ten seconds it gives up and returns false, and a download that never reports anything
        // cannot hang the server.
        return seen_one_.wait_for(lock, 10s, [this] { return !seen_.empty(); });
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable seen_one_;
    std::vector<status::Downloading> seen_;
    // Declared last on purpose: members are built in order of declaration, and the thread uses the
    // flag, the mutex and the list as soon as it starts.
    std::thread thread_;
};

class ModelDownload : public testing::Test {
protected:
    void SetUp() override {
        // A proxy set in the developer's environment would draw the requests away from the
        // loopback server.
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            test::set_env(name, nullptr);
        test::use_model_check_program();
    }

    std::vector<std::string> targets(const Server& server) {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            out.push_back(r.target);
        return out;
    }

    net::Client client;
    // Set when the fixture is constructed, before SetUp runs. The folder itself is not created
    // here; tests write into it or let the download make it.
    fs::path dir = test::home() / "model";
};

}  // namespace

TEST(ModelCatalogFetch, UrlAndFailuresOfTheFetch) {
    // All slashes at the end of the base are dropped, so the path is joined by exactly one.
    EXPECT_EQ(catalog_url("http://h:1/base///"), "http://h:1/base/api/models");
    EXPECT_EQ(catalog_url("http://h:1/base"), "http://h:1/base/api/models");

    struct Case {
        Server::Reply reply;
        std::string top;
    };
    // The error quotes the server's body trimmed, and says "empty response body" when nothing but
    // blanks is left. An answer with status 200 that does not parse fails with a different
    // message, and text after the JSON is enough for that.
    std::vector<Case> cases = {
        {Server::text(500, "  oops \n", "text/plain"),
         "模型 catalog 请求失败 (status=500 Internal Server Error): oops"},
        {Server::text(404, " \n", "text/plain"),
         "模型 catalog 请求失败 (status=404 Not Found): empty response body"},
        {Server::text(200, ""), "解析模型 catalog JSON 失败"},
        {Server::text(200, R"({"catalog_version":"1","default_model_id":"a","models":[]} x)"),
         "解析模型 catalog JSON 失败"},
    };
    // Every failure names in the log the address tried and the variable that changes it.
    auto hint = [](const std::string& url) {
        return "WARN 无法从 " + url +
               " 获取模型 catalog；后端服务的地址可用环境变量 SONVIK_BACKEND_URL 更改";
    };
    for (const Case& c : cases) {
        Server server([&](const auto&) { return c.reply; });
        // The address deliberately ends in surplus slashes; the request must still arrive at
        // /api/models.
        test::set_env("SONVIK_BACKEND_URL", (server.url("/") + "/").c_str());
        test::LogLines log("sonvik::model_manager");
        auto catalog = fetch_catalog();
        ASSERT_FALSE(catalog) << c.top;
        EXPECT_EQ(catalog.error().top(), c.top);
        EXPECT_EQ(friendly_model_error_message(catalog.error()), NO_CATALOG) << c.top;
        // One request per fetch: a failed catalog is not asked for again, unlike a model file.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/api/models");
        // The full list is compared, so the hint is the only line logged, and is logged once.
        EXPECT_EQ(log.lines(), std::vector<std::string>{hint(server.url("/api/models"))});
    }

    // This server hangs up without an answer. There is no status to report, so the error names the
    // address in place of a status and body.
    Server cut([](const auto&) {
        Server::Reply r;
        r.close_without_reply = true;
        return r;
    });
    test::set_env("SONVIK_BACKEND_URL", cut.url().c_str());
    {
        test::LogLines log("sonvik::model_manager");
        auto unanswered = fetch_catalog();
        EXPECT_EQ(unanswered.error().top(), "请求模型 catalog 失败: " + cut.url("/api/models"));
        EXPECT_EQ(friendly_model_error_message(unanswered.error()), NO_CATALOG);
        EXPECT_TRUE(log.contains(hint(cut.url("/api/models"))));
    }
    // A password in the address stays out of the log and the error.
    const std::string with_password =
        "http://user:secret@" + cut.url().substr(std::string("http://").size());
    test::set_env("SONVIK_BACKEND_URL", with_password.c_str());
    {
        test::LogLines log("sonvik::model_manager");
        // The address in the message is the one without the user name and password, although the
        // request was made with both.
        EXPECT_EQ(fetch_catalog().error().top(),
                  "请求模型 catalog 失败: " + cut.url("/api/models"));
        EXPECT_TRUE(log.contains(hint(cut.url("/api/models"))));
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }

    test::set_env("SONVIK_BACKEND_URL", "not a url");
    // The value is not checked when the URL is put together, so the path is appended to it and the
    // request is what fails.
    EXPECT_EQ(fetch_catalog().error().top(), "请求模型 catalog 失败: not a url/api/models");

    test::set_env("SONVIK_BACKEND_URL", nullptr);
    test::set_env("SONVIK_API_ENV", "staging");
    auto unset = fetch_catalog();
    // Without an address there is nothing to request. The user gets the general message here,
    // because trying again later would not help as it might with an unreachable server.
    EXPECT_EQ(unset.error().top(), "读取 backend_url 失败");
    EXPECT_EQ(friendly_model_error_message(unset.error()), NOT_PREPARED);
}

namespace {

// A line of /proc/self/status in kilobytes ("VmHWM", "VmRSS"); 0 when it cannot be read.
long status_kb(const std::string& name) {
    std::ifstream status("/proc/self/status");
    // A line looks like "VmRSS:   1234 kB". stol skips the blanks after the colon and stops at the
    // unit, giving 1234.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":"))
            return std::stol(line.substr(name.size() + 1));
    return 0;
}

}  // namespace

// A catalog answer of 64 MiB (small objects, each costing many times its size once read) and
// an error body as large are not read beyond the catalog's limit: the reading costs the
// process little (all of it read, it took 2.7 GB), and the error quotes a few hundred bytes at
// most.
TEST(ModelCatalogFetch, AHugeAnswerIsNotReadWhole) {
    // One chunk is 1 MiB: 349525 times the three characters "{}," is 1048575, and the opening
    // bracket makes 1048576. As each chunk ends in a comma and the next opens an array inside the
    // last, the chunks joined remain the valid beginning of a JSON text, so a reader has no syntax
    // error to stop at.
    const std::string objects = "[" + [] {
        std::string many;
        for (int i = 0; i < 1024 * 1024 / 3; ++i)
            many += "{},";
        return many;
    }();
    Server::Reply reply = Server::text(200, "");
    // Server::text() supplies the status and headers; its single body chunk is dropped to make
    // room for the ones added here.
    reply.chunks.clear();
    reply.chunks.push_back({0ms, R"({"catalog_version":"1","default_model_id":"a","models":)"});
    // The server's copies of the answer take about 130 MB of the process's memory.
    for (int i = 0; i < 64; ++i)
        reply.chunks.push_back({0ms, objects});
    Server server([&](const auto&) { return reply; });
    test::set_env("SONVIK_BACKEND_URL", server.url().c_str());
    // The peak starts again from here: other tests of the same process came before.
    std::ofstream("/proc/self/clear_refs") << "5";
    // VmRSS is the memory in use now and VmHWM, read at the end, is the peak. Their difference is
    // what the fetch and the server cost at the worst moment.
    const long before = status_kb("VmRSS");
    auto catalog = fetch_catalog();
    ASSERT_FALSE(catalog);
    // The failure is one of reading, not of parsing, so the limit took effect before the text was
    // judged as JSON.
    EXPECT_EQ(catalog.error().top(), "读取模型 catalog 响应失败: " + server.url("/api/models"));
    EXPECT_EQ(catalog.error().root(), "响应体超过大小上限");
    // Besides what is read, the server's copies of the answer: about 130 MB.
    EXPECT_LT(status_kb("VmHWM") - before, 300 * 1024) << "growth of the peak, kilobytes";

    Server failing([&](const auto&) { return Server::text(500, std::string(100'000, 'x')); });
    test::set_env("SONVIK_BACKEND_URL", failing.url().c_str());
    auto failed = fetch_catalog();
    ASSERT_FALSE(failed);
    // The body has 100000 bytes; the bound of 500 covers the quoted part together with the status
    // text before it.
    EXPECT_LT(failed.error().top().size(), 500u);
    EXPECT_TRUE(failed.error().top().starts_with(
        "模型 catalog 请求失败 (status=500 Internal Server Error): xxx"));
}

TEST(ModelCatalogFetch, ChecksThePathsOfEveryModel) {
    RemoteModelSpec good =
        test::catalog_entry("a", "http://x/", {{"model.onnx", 1, "h"}, {"tokens.txt", 1, "h"}});
    // The faulty model is not the default one, and still the catalog is refused as a whole.
    RemoteModelSpec bad = test::catalog_entry("b", "http://x/", {{"../x", 1, "h"}});
    std::string body = catalog_json({good, bad}, "a");
    // The handler refers to `body` by reference, so the new text assigned further down is served
    // by this same server.
    Server server([&](const auto&) { return Server::text(200, body); });
    test::set_env("SONVIK_BACKEND_URL", server.url().c_str());
    auto catalog = fetch_catalog();
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().top(), "catalog 包含非法模型文件路径: ../x");
    EXPECT_EQ(friendly_model_error_message(catalog.error()), NOT_PREPARED);

    body = catalog_json({good}, "a");
    catalog = fetch_catalog();
    ASSERT_TRUE(catalog) << catalog.error().chain();
    EXPECT_EQ(catalog->models[0], good);
}

TEST(ModelCatalogFetch, DecodesTheBodyByMarkAndCharset) {
    // A byte order mark outranks the charset in the header: this body is read as UTF-8 although
    // latin1 is declared. The two UTF-16 bodies pass their length because they contain NUL bytes.
    // With no mark, a known charset is used, quoted or not. An unknown or absent one falls back to
    // UTF-8, where an invalid byte becomes U+FFFD.
    EXPECT_EQ(decode_body_text("\xEF\xBB\xBF{}", "application/json; charset=latin1"), "{}");
    EXPECT_EQ(decode_body_text(std::string("\xFF\xFE{\0}\0", 6), ""), "{}");
    EXPECT_EQ(decode_body_text(std::string("\xFE\xFF\0{\0}", 6), ""), "{}");
    EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=\"ISO-8859-1\""), "café");
    EXPECT_EQ(decode_body_text("a\xFFz", "text/plain; charset=no-such-thing"), "a\uFFFDz");
    EXPECT_EQ(decode_body_text("a\xFFz", "application/json"), "a\uFFFDz");
}

TEST(ModelDownloadPaths, StagingNameAndPartialFile) {
    // Each character outside the permitted set becomes one dash, counted by character and not by
    // byte: two Chinese characters and a space give "---". One more dash joins id and version, and
    // dots are kept.
    EXPECT_EQ(staging_dir_name("模型 A", "1/2"), "---A-1-2");
    EXPECT_EQ(staging_dir_name("Sense Voice/zh", "1.0+int8"), "Sense-Voice-zh-1.0-int8");
    // The suffix is added to the full name and does not replace the extension, so "model.onnx" and
    // another "model" file cannot share a partial file. A path without a file name uses
    // "download".
    EXPECT_EQ(partial_download_path("/m/a/model.onnx"), fs::path("/m/a/model.onnx.part"));
    EXPECT_EQ(partial_download_path("/m/a/"), fs::path("/m/a/download.part"));
}

TEST_F(ModelDownload, ResumesAHalfDoneFileWithARange) {
    const std::string body = bytes_of(1000);
    RemoteModelFile file = test::file_record("sub/f.bin", body);
    bool first = true;
    Server server([&](const Server::RecordedRequest&) {
        Server::Reply r;
        if (first) {
            // Cut off half-way: the head promises the whole file, half of it arrives.
            first = false;
            // The server's own length header is switched off so that the hand-written one stands.
            // The client is promised 1000 bytes and gets 500, which looks like a dropped
            // connection.
            r.send_content_length = false;
            r.headers.emplace_back("Content-Length", "1000");
            r.chunks.push_back({0ms, body.substr(0, 500)});
            return r;
        }
        r.chunks.push_back({0ms, body});
        // With this set, the server answers the Range header with just the part asked for, so the
        // pieces fit only if the client appends.
        r.honour_range = true;
        return r;
    });
    uint64_t downloaded = 0;
    // The base ends in three slashes, yet the target recorded below has one: the end of the base
    // is tidied here as it is for the catalog.
    auto done = download_one_file_with_retries(client, server.url("/files///"), dir, file, 1000,
                                               downloaded, 1ms);
    ASSERT_TRUE(done) << done.error().chain();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/files/sub/f.bin");
    EXPECT_FALSE(requests[0].has_header("Range"));
    // The 500 bytes of the first attempt are still in the partial file, so the second asks for
    // everything from byte 500 to the end.
    EXPECT_EQ(requests[1].header("Range"), "bytes=500-");
    EXPECT_EQ(test::read_file(dir / "sub/f.bin"), body);
    // The partial file was renamed, not copied: a file under its final name is one whose download
    // came to an end.
    EXPECT_FALSE(fs::exists(dir / "sub/f.bin.part"));
    // 500 bytes from each attempt. The count runs on across attempts, so the resumed half is not
    // counted twice.
    EXPECT_EQ(downloaded, 1000u);
}

TEST_F(ModelDownload, ServerThatIgnoresTheRangeStartsOverAndProgressStaysCapped) {
    const std::string body = bytes_of(1000);
    RemoteModelFile file = test::file_record("f.bin", body);
    test::write_file(dir / "f.bin.part", body.substr(0, 400));
    Server server([&](const auto&) { return Server::text(200, body, "application/octet-stream"); });
    // The count starts with the bytes already in the partial file; the function adds only what it
    // receives.
    uint64_t downloaded = 400;
    ProgressWatch watch;
    auto done = download_one_file(client, server.url("/"), dir, file, 1000, downloaded);
    auto seen = watch.stop();
    ASSERT_TRUE(done) << done.error().chain();
    // The client did ask for the rest, but the answer is a 200 with the whole file. Appending that
    // to the 400 bytes would ruin the file, so it must start from zero.
    EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=400-");
    EXPECT_EQ(test::read_file(dir / "f.bin"), body);
    // 400 bytes from before plus the 1000 received again make 1400.
    EXPECT_EQ(downloaded, 1400u);  // the running count never goes back
    // What is reported is capped at the total: 1400 of 1000 is shown as 1000 of 1000.
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Downloading{1000, 1000}));
    for (const auto& d : seen)
        EXPECT_LE(d.downloaded_bytes, d.total_bytes);
}

TEST_F(ModelDownload, StopsAsSoonAsMoreBytesArriveThanPromised) {
    // The record promises 100 bytes and the reply below carries 200.
    RemoteModelFile file = test::file_record("f.bin", bytes_of(100));
    Server server([&](const auto&) {
        Server::Reply r;
        r.chunks.push_back({0ms, bytes_of(100)});
        r.chunks.push_back({0ms, bytes_of(100)});
        return r;
    });
    uint64_t downloaded = 0;
    auto done = download_one_file(client, server.url("/"), dir, file, 100, downloaded);
    ASSERT_FALSE(done);
    // The number after "got" is left open because it depends on how the bytes were split up on
    // arrival.
    EXPECT_TRUE(done.error().top().starts_with("模型文件大小不匹配: f.bin (expected 100, got "))
        << done.error().top();
    // The surplus is not written, so the partial file never outgrows the recorded size and cannot
    // upset a later resume.
    EXPECT_LE(fs::file_size(dir / "f.bin.part"), 100u);
    EXPECT_FALSE(fs::exists(dir / "f.bin"));
}

TEST_F(ModelDownload, ShortBodyLeavesThePartialFile) {
    RemoteModelFile file = test::file_record("f.bin", bytes_of(100));
    Server server([&](const auto&) { return Server::text(200, bytes_of(60)); });
    uint64_t downloaded = 0;
    auto done = download_one_file(client, server.url("/"), dir, file, 100, downloaded);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().top(), "模型文件大小不匹配: f.bin (expected 100, got 60)");
    EXPECT_EQ(friendly_model_error_message(done.error()), NOT_VERIFIED);
    // The 60 bytes are kept, so another attempt can go on from there.
    EXPECT_EQ(fs::file_size(dir / "f.bin.part"), 60u);
}

TEST_F(ModelDownload, NoRequestForACompleteFileOrACompletePartialFile) {
    const auto files = test::model_records(test::TINY_MODEL);
    fs::create_directories(dir);
    // One file lies there under its final name and the other, just as complete, under its partial
    // name. Neither may cause a request, and the server would answer one with an error.
    fs::copy_file(test::TINY_MODEL / "model.onnx", dir / "model.onnx");
    fs::copy_file(test::TINY_MODEL / "tokens.txt", dir / "tokens.txt.part");
    Server server([](const auto&) { return Server::text(500, "no"); });
    uint64_t downloaded = 0;
    for (const auto& f : files)
        ASSERT_TRUE(download_one_file(client, server.url("/"), dir, f, 1, downloaded));
    EXPECT_TRUE(server.requests().empty());
    // Verification looks for the final name, so its success shows that the complete partial file
    // was moved into place.
    EXPECT_TRUE(verify_downloaded_file(dir, files[1]));
    // Nothing was received, so the count is still 0; the total is the 1 passed in above.
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Downloading{0, 1}));
}

TEST_F(ModelDownload, VerificationFailures) {
    RemoteModelFile file = test::file_record("f.bin", "hello");
    // The lambda sees `file` by reference, so it works with the record as it is at the time of
    // each call.
    auto refused = [&](const std::string& top) {
        auto ok = verify_downloaded_file(dir, file);
        EXPECT_FALSE(ok) << top;
        // error() may be read only from a failed result, so an unexpected success leaves here.
        if (ok)
            return;
        EXPECT_EQ(ok.error().top(), top);
        EXPECT_EQ(friendly_model_error_message(ok.error()), NOT_VERIFIED) << top;
    };
    refused("模型文件缺失: " + (dir / "f.bin").string());
    // The cases go through the checks in their order: missing file, size, hash. "hello!" is one
    // byte too long, while "hellO" has the right length and is caught by its hash only.
    test::write_file(dir / "f.bin", "hello!");
    refused("模型文件大小校验失败: f.bin (expected 5, got 6)");
    test::write_file(dir / "f.bin", "hellO");
    refused("模型文件 hash 校验失败: f.bin");
    test::write_file(dir / "f.bin", "hello");
    file.sha256 = text::ascii_lower(file.sha256);
    // Turns the recorded hash into capitals, to show that it is compared without regard to case.
    for (char& c : file.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_downloaded_file(dir, file));
    // The path is judged before any file is opened. The user gets another message too, since
    // downloading again would not mend a bad path.
    file.path = "../f.bin";
    auto outside = verify_downloaded_file(dir, file);
    EXPECT_EQ(outside.error().top(), "检测到非法模型相对路径: ../f.bin");
    EXPECT_EQ(friendly_model_error_message(outside.error()), NOT_PREPARED);
}

// A catalog and model files served by one loopback server, for whole installs.
class ModelInstall : public ModelDownload {
protected:
    void SetUp() override {
        ModelDownload::SetUp();
        auto handle = logger::init();
        ASSERT_TRUE(handle);
        log_handle.emplace(std::move(*handle));
        // The server is a member and already running when SetUp starts, so its address is known
        // here.
        test::set_env("SONVIK_BACKEND_URL", server.url().c_str());
    }

    // The served files; the catalog lists `records`.
    std::string model = test::read_file(test::TINY_MODEL / "model.onnx");
    // These bytes are what the server sends, and a test may alter them; `records` keeps describing
    // the unaltered files, which is how a hash mismatch is staged.
    std::string tokens = test::read_file(test::TINY_MODEL / "tokens.txt");
    std::vector<RemoteModelFile> records = test::model_records(test::TINY_MODEL);
    int tokens_status = 200;
    // The handler runs on the server's side while the test runs on its own; a test that changes
    // the served bytes between two installs takes this lock.
    std::mutex mutex;

    // A test that sets this must clear it before its watch goes out of scope, as the handler
    // follows the pointer.
    std::atomic<ProgressWatch*> progress_watch{nullptr};

    // Declared after the members its handler uses, so it is destroyed before them and no late
    // request finds them gone.
    Server server{[this](const Server::RecordedRequest& request) {
        std::lock_guard lock(mutex);
        // Only the answers for model files wait. The catalog must come at once, since an install
        // has no download to report before it knows the files.
        if (ProgressWatch* watch = progress_watch; watch && request.target.starts_with("/m/"))
            watch->wait_for_progress();
        if (request.target == "/api/models")
            return Server::text(
                200,
                catalog_json({test::catalog_entry("tiny", server.url("/m/"), records)}, "tiny"));
        if (request.target == "/m/model.onnx")
            return Server::text(200, model, "application/octet-stream");
        if (request.target == "/m/tokens.txt")
            return Server::text(tokens_status, tokens, "text/plain");
        return Server::text(404, "");
    }};
    std::optional<logger::Handle> log_handle;

    size_t file_requests() {
        size_t n = 0;
        for (const auto& r : server.requests())
            n += r.target.starts_with("/m/");
        return n;
    }
};

TEST_F(ModelInstall, InstallsActivatesAndQueuesTheReload) {
    ProgressWatch watch;
    progress_watch = &watch;
    auto installed = install_default_model({1ms});
    // Cleared as soon as the install has returned, before the watch is stopped and later
    // destroyed.
    progress_watch = nullptr;
    auto seen = watch.stop();
    ASSERT_TRUE(installed) << installed.error().chain();
    EXPECT_EQ(installed->first.catalog_version, "cat-7");
    EXPECT_EQ(installed->second.active_dir, "models/active");
    EXPECT_EQ(installed->second.files, records);
    EXPECT_EQ(test::read_file(active_root() / "model.onnx"), model);
    EXPECT_TRUE(fs::exists(state_file_path()));
    EXPECT_FALSE(fs::exists(active_backup_root()));
    EXPECT_FALSE(fs::exists(staging_root() / "tiny-1"));
    // The install itself ends at Activating. Only record_install_outcome() turns its result into
    // Ready or Failed, so a caller has to pass the result on.
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Activating{}));
    ASSERT_FALSE(seen.empty());
    for (const auto& d : seen)
        EXPECT_LE(d.downloaded_bytes, d.total_bytes);

    // The result is moved away here, so the checks that read it stand above.
    record_install_outcome(std::move(installed));
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Ready{}));
    // The backend loads from the state the recorded outcome left in MODEL_STATE, which shows the
    // installed model is usable in this same run.
    auto backend = load_active_backend();
    EXPECT_TRUE(backend);
    EXPECT_NE(test::log_text().find("ASR 模型已加载: Tiny 1"), std::string::npos);
}

TEST_F(ModelInstall, NotFoundOnEveryAttemptFailsAfterThreeRequests) {
    // Only the tokens file fails; model.onnx is served as usual.
    tokens_status = 404;
    auto installed = install_default_model({1ms});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().top(), "下载模型文件返回非 2xx: " + server.url("/m/tokens.txt"));
    size_t tokens_requests = 0;
    for (const auto& r : server.requests())
        tokens_requests += r.target == "/m/tokens.txt";
    // Three is the full number of attempts, and a 404 uses them all like any other failure.
    EXPECT_EQ(tokens_requests, 3u);
    record_install_outcome(std::move(installed));

    const std::string log = test::log_text();
    EXPECT_EQ(
        test::count_of(
            log,
            "下载模型文件失败，将重试: file=tokens.txt, attempt=1/3, err=下载模型文件返回非 2xx"),
        1u);
    EXPECT_EQ(test::count_of(log, "下载模型文件失败，将重试: file=tokens.txt, attempt=2/3"), 1u);
    // Three attempts give two retry lines, since the last failure is not followed by another try.
    EXPECT_EQ(test::count_of(log, "将重试"), 2u);
    const std::string message = "下载模型文件时中断，请检查网络后重试。";
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Failed{message}));
    // The same text is also queued as a single notification, however many attempts failed.
    MODEL_STATE.with([&](auto& s) {
        ASSERT_EQ(s.events.size(), 1u);
        EXPECT_EQ(s.events[0], ModelManagerEvent(Notification{message}));
    });
}

TEST_F(ModelInstall, WrongHashFailsVerifyingAndIsFetchedAgainNextTime) {
    const std::string good = tokens;
    // Flipping one bit leaves the length as it was, so the size check passes and only the hash can
    // tell.
    tokens[0] = static_cast<char>(tokens[0] ^ 1);
    auto installed = install_default_model({1ms});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().top(), "模型文件 hash 校验失败: tokens.txt");
    // The install stops where it failed and does not set Failed itself; that is again left to
    // record_install_outcome().
    EXPECT_EQ(snapshot().status, ModelDownloadStatus(status::Verifying{}));
    // One request per file: a wrong hash is not retried within the same install, as a failed
    // transfer is.
    EXPECT_EQ(file_requests(), 2u);

    {
        std::lock_guard lock(mutex);
        tokens = good;
    }
    installed = install_default_model({1ms});
    ASSERT_TRUE(installed) << installed.error().chain();
    // Only the bad file is fetched again; the good one was kept in the staging folder.
    EXPECT_EQ(file_requests(), 3u);
    EXPECT_EQ(server.requests().back().target, "/m/tokens.txt");
}

TEST_F(ModelInstall, CatalogWithoutItsDefaultOrWithoutBytes) {
    // The sizes add up to 0, which would leave the progress without a total, so the catalog is
    // refused.
    records = {{"model.onnx", 0, "e3"}, {"tokens.txt", 0, "e3"}};
    auto empty = install_default_model({1ms});
    EXPECT_EQ(empty.error().top(), "默认模型文件总大小为 0");
    EXPECT_EQ(friendly_model_error_message(empty.error()), NO_CATALOG);
    // The refusal comes before anything is created on disk.
    EXPECT_FALSE(fs::exists(staging_root()));
    // The catalog is well formed, but its only model is "x" while the default it names is "tiny".
    Server other([&](const auto&) {
        return Server::text(200,
                            catalog_json({test::catalog_entry("x", "http://h/", records)}, "tiny"));
    });
    test::set_env("SONVIK_BACKEND_URL", other.url().c_str());
    auto absent = install_default_model({1ms});
    EXPECT_EQ(absent.error().top(), "catalog 中未找到默认模型");
    EXPECT_EQ(friendly_model_error_message(absent.error()), NO_CATALOG);
}

TEST_F(ModelInstall, EnsureDefaultModelRunsTheInstallOnItsOwnThread) {
    ensure_default_model();
    ensure_default_model();  // finds the install busy
    // The install runs on another thread and the calls above return before it ends, so the test
    // waits for the status and then asserts it.
    test::wait_until([] { return std::holds_alternative<status::Ready>(snapshot().status); });
    ASSERT_EQ(snapshot().status, ModelDownloadStatus(status::Ready{}));
    // Two requests are one for each file, so the second call did not start an install of its own.
    EXPECT_EQ(file_requests(), 2u);
    EXPECT_EQ(snapshot().catalog->catalog_version, "cat-7");
}

TEST_F(ModelInstall, CatalogSyncKeepsTheOldCatalogWhenTheFetchFails) {
    LocalModelState installed;
    installed.model_id = "tiny";
    ModelCatalog old;
    old.catalog_version = "old";
    // Plants an installed model and an older catalog without touching the disk, as a start with a
    // model in place would leave the shared state.
    MODEL_STATE.with([&](auto& s) {
        s.local_state = installed;
        s.catalog = old;
        s.status = status::Ready{};
    });
    auto wait_ready = [] {
        test::wait_until([] { return std::holds_alternative<status::Ready>(snapshot().status); });
    };

    Server failing([](const auto&) { return Server::text(500, "down"); });
    test::set_env("SONVIK_BACKEND_URL", failing.url().c_str());
    sync_catalog();
    wait_ready();
    // A failed sync costs nothing but a log line: the old catalog stays usable and the status goes
    // back to Ready.
    EXPECT_EQ(snapshot().catalog, old);
    EXPECT_EQ(test::count_of(test::log_text(),
                             "后台同步模型 catalog 失败: 模型 catalog 请求失败 (status=500 "
                             "Internal Server Error): down"),
              1u);

    test::set_env("SONVIK_BACKEND_URL", server.url().c_str());
    sync_catalog();
    wait_ready();
    ModelManagerSnapshot snap = snapshot();
    EXPECT_EQ(snap.status, ModelDownloadStatus(status::Ready{}));
    EXPECT_EQ(snap.catalog->catalog_version, "cat-7");
    EXPECT_EQ(snap.default_model->id, "tiny");
    // A sync renews the catalog and the default model only. The installed model stays as it is,
    // and no model file is requested.
    EXPECT_EQ(snap.local_state, installed);
    EXPECT_EQ(file_requests(), 0u);
}

namespace {

// An activation in a process of its own that a kill ends on the way, and the next start.
class KilledActivation : public ModelInstall {
protected:
    // Activates the staged download; `arrange`, run first in that process, sees to the kill.
    void activate_in_a_killed_run(const std::function<void()>& arrange) {
        // The child gets a copy of the memory, so whatever `arrange` sets there does not reach the
        // parent. What the two share is the disk, just as a killed program and its next start do.
        const pid_t run = test::fork_when_others_sleep();
        ASSERT_GE(run, 0);
        if (run == 0) {
            arrange();
            (void)activate_downloaded_model(
                "cat-7", test::catalog_entry("tiny", server.url("/m/"), records), staging());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(run, &status, 0), run);
        // Reaching _exit(0) means the kill never came. Without this check such a run would pass as
        // an ordinary activation.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run was not killed";
    }
    // The next start: the installed model is checked, or the default one installed.
    void next_start() {
        // The parent took no part in the activation, so init() has to work out from the files on
        // disk what the killed run left.
        init();
        // A model is in place, so no install is needed; otherwise the install must find the
        // download still in staging.
        if (snapshot().local_state)
            return;
        auto installed = install_default_model({1ms});
        ASSERT_TRUE(installed) << installed.error().chain();
        record_install_outcome(std::move(installed));
    }
    // Built with the same function as the install's own folder name, so that the install finds
    // this download and does not fetch one.
    static fs::path staging() { return staging_root() / staging_dir_name("tiny", "1"); }
};

}  // namespace

// An activation killed at each of its steps, on a first install and over an installed model:
// the next start finishes or undoes it, and a model is installed without a file of it being
// fetched again.
TEST_F(KilledActivation, AtEachStepItCostsNoDownload) {
    using Step = ActivationStep;
    const Step steps[] = {Step::TestLoad,         Step::RemoveStaleBackup, Step::RecordPending,
                          Step::MoveCurrentAside, Step::MoveNewIn,         Step::Commit,
                          Step::RemoveBackup};
    // Seven steps, each on a first install and over an older model, make 14 killed runs.
    for (const bool over_a_model : {false, true}) {
        for (const Step step : steps) {
            SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(step)
                                            << (over_a_model ? " over a model" : " first"));
            std::error_code ignored;
            // Each round starts without any model files. The error is ignored because the folder
            // may not exist yet.
            fs::remove_all(models_root(), ignored);
            if (over_a_model) {
                test::copy_model(test::TINY_MODEL, active_root());
                LocalModelState previous;
                previous.catalog_version = "old";
                previous.model_id = "tiny";
                previous.version = "0";
                previous.active_dir = "models/active";
                previous.model_path = "model.onnx";
                previous.tokens_path = "tokens.txt";
                // The older model has the same valid files as the new one, so the state must
                // validate whether the next start undoes the activation or finishes it.
                previous.files = records;
                ASSERT_TRUE(save_local_state(previous));
            }
            // A finished download, as the install leaves it before it activates.
            test::copy_model(test::TINY_MODEL, staging());
            activate_in_a_killed_run([step] {
                // The observer is set in the child only. In the parent it would kill the test
                // itself once next_start() activates.
                set_activation_observer([step](Step at) {
                    if (at == step)
                        ::kill(::getpid(), SIGKILL);
                });
            });
            next_start();
            const std::optional<LocalModelState> state = snapshot().local_state;
            ASSERT_TRUE(state);
            EXPECT_EQ(state->active_dir, "models/active");
            EXPECT_TRUE(validate_local_state(*state).valid);
            // Memory and disk must name the same model after the recovery, whichever of the two it
            // is.
            EXPECT_EQ(*parse_local_state(test::read_file(state_file_path())), *state);
            // The pending record must be gone as well, or the following start would take this
            // activation for an unfinished one.
            EXPECT_FALSE(fs::exists(pending_state_path()));
            // The server lives through all the rounds, so the count is a running total and must
            // still be 0 after the last.
            EXPECT_EQ(file_requests(), 0u) << "a file of the model was fetched again";
        }
    }
}

// The program killed while the model check loads a finished download, as a log-out or a
// crash does in the seconds a real model takes: the next start installs the same download
// without fetching it again.
TEST_F(KilledActivation, DuringTheModelCheckItCostsNoDownload) {
    // A check program that kills the program that started it, at the moment of the load.
    const fs::path killer = test::home() / "killing-check";
    // $PPID is the process that started the script, which here is the forked child in the middle
    // of its activation.
    test::write_file(killer, "#!/bin/sh\nkill -9 $PPID\n");
    fs::permissions(killer, fs::perms::owner_all);
    test::copy_model(test::TINY_MODEL, staging());
    // The killing check is set in the child alone; the parent keeps the real program from SetUp,
    // and next_start() needs it to install the model.
    activate_in_a_killed_run([&] { set_model_check_program(killer); });
    next_start();
    ASSERT_TRUE(snapshot().local_state);
    EXPECT_EQ(file_requests(), 0u) << "the download was fetched again";
}

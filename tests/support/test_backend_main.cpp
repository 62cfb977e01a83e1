// A stand-in for the backend service, for the integration tests: it offers the files of one
// local folder as the catalog's default model and answers polishing requests as told.
//
//   sonvik_test_backend --port N --model-dir DIR [--model-id ID]
//                       [--polish-text TEXT | --polish-status CODE] [--request-log FILE]
//                       [--polish-delay-ms MS]
//
// --polish-delay-ms holds each polishing answer back that long: a server that takes a request
// and never answers. Prints "port=<N>" once it listens and runs until SIGTERM or SIGINT. The
// request log gets one line per request, "METHOD TARGET RANGE" (RANGE is "-" without a Range
// header), and for a POST the body as compact JSON on the next line.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_manager/file_hash.h"
#include "support/loopback_http_server.h"

namespace fs = std::filesystem;
using sonvik::test::LoopbackHttpServer;

namespace {

struct Options {
    int port = 0;
    fs::path model_dir;
    std::string model_id = "tiny-sense-voice";
    std::optional<std::string> polish_text;
    std::optional<int> polish_status;
    std::optional<fs::path> request_log;
    int polish_delay_ms = 0;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "sonvik_test_backend: " << problem << "\n"
              << "usage: sonvik_test_backend --port N --model-dir DIR [--model-id ID]\n"
              << "       [--polish-text TEXT | --polish-status CODE] [--request-log FILE]\n"
              << "       [--polish-delay-ms MS]\n";
    std::exit(2);
}

int parse_int(const std::string& text, const char* what) {
    try {
        size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size())
            return value;
    } catch (const std::exception&) {
    }
    usage(std::string("bad ") + what + ": " + text);
}

Options parse_options(int argc, char** argv) {
    Options options;
    bool have_port = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc)
            usage("missing value after " + flag);
        const std::string value = argv[++i];
        if (flag == "--port") {
            options.port = parse_int(value, "port");
            have_port = true;
        } else if (flag == "--model-dir") {
            options.model_dir = value;
        } else if (flag == "--model-id") {
            options.model_id = value;
        } else if (flag == "--polish-text") {
            options.polish_text = value;
        } else if (flag == "--polish-status") {
            options.polish_status = parse_int(value, "status");
        } else if (flag == "--request-log") {
            options.request_log = value;
        } else if (flag == "--polish-delay-ms") {
            options.polish_delay_ms = parse_int(value, "delay");
        } else {
            usage("unknown option " + flag);
        }
    }
    if (!have_port || options.port < 0 || options.port > 65535)
        usage("--port is required (0 for a free port)");
    if (options.model_dir.empty())
        usage("--model-dir is required");
    if (options.polish_text && options.polish_status)
        usage("--polish-text and --polish-status exclude each other");
    return options;
}

struct ServedFile {
    std::string path;  // relative to the model folder, "/" separated
    std::string contents;
    std::string sha256;
};

std::vector<ServedFile> load_model_files(const fs::path& dir) {
    std::vector<ServedFile> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        ServedFile file;
        file.path = it->path().lexically_relative(dir).generic_string();
        std::ifstream in(it->path(), std::ios::binary);
        file.contents.assign(std::istreambuf_iterator<char>(in), {});
        auto digest = sonvik::model_manager::hash_file(it->path());
        if (!digest) {
            std::cerr << "sonvik_test_backend: " << digest.error().chain() << "\n";
            std::exit(1);
        }
        file.sha256 = *digest;
        files.push_back(std::move(file));
    }
    if (ec) {
        std::cerr << "sonvik_test_backend: cannot read " << dir << ": " << ec.message() << "\n";
        std::exit(1);
    }
    std::sort(files.begin(), files.end(),
              [](const ServedFile& a, const ServedFile& b) { return a.path < b.path; });
    return files;
}

std::string catalog_json(const Options& options, const std::vector<ServedFile>& files,
                         const std::string& base_url) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ServedFile& file : files)
        list.push_back(
            {{"path", file.path}, {"size_bytes", file.contents.size()}, {"sha256", file.sha256}});
    nlohmann::ordered_json model = {
        {"id", options.model_id},
        {"display_name", "Tiny SenseVoice"},
        {"family", "sensevoice"},
        {"version", "1"},
        {"download", {{"base_url", base_url}, {"files", list}}},
        {"entrypoint", {{"model_path", "model.onnx"}, {"tokens_path", "tokens.txt"}}}};
    nlohmann::ordered_json catalog = {{"catalog_version", "test-catalog-1"},
                                      {"default_model_id", options.model_id},
                                      {"models", nlohmann::ordered_json::array({model})}};
    return catalog.dump();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const std::vector<ServedFile> files = load_model_files(options.model_dir);

    // Signals are taken by sigwait below; blocked before any thread starts, so every thread
    // inherits the mask and none is ended by them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::mutex log_mutex;
    std::string files_prefix = "/models/" + options.model_id + "/";
    std::mutex catalog_mutex;
    std::string catalog;  // built once the port is known
    std::map<std::string, const ServedFile*> by_target;
    for (const ServedFile& file : files)
        by_target[files_prefix + file.path] = &file;

    auto log_request = [&](const LoopbackHttpServer::RecordedRequest& request) {
        if (!options.request_log)
            return;
        std::string range = request.header("Range");
        std::string line = request.method + " " + request.target + " " +
                           (range.empty() ? std::string("-") : range) + "\n";
        if (request.method == "POST") {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            line += (body.is_discarded() ? request.body : body.dump()) + "\n";
        }
        std::lock_guard lock(log_mutex);
        std::ofstream out(*options.request_log, std::ios::app | std::ios::binary);
        out << line;
    };

    auto script = [&](const LoopbackHttpServer::RecordedRequest& request) {
        log_request(request);
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (request.method == "GET" && path == "/api/models") {
            std::lock_guard lock(catalog_mutex);
            return LoopbackHttpServer::text(200, catalog);
        }
        if (request.method == "GET") {
            if (auto it = by_target.find(path); it != by_target.end()) {
                auto reply =
                    LoopbackHttpServer::text(200, it->second->contents, "application/octet-stream");
                reply.honour_range = true;
                return reply;
            }
        }
        if (request.method == "POST" && path == "/api/polish") {
            std::optional<LoopbackHttpServer::Reply> reply;
            if (options.polish_text) {
                nlohmann::ordered_json answer = {
                    {"polished_text", *options.polish_text},
                    {"learned_corrections", nlohmann::ordered_json::array()}};
                reply = LoopbackHttpServer::text(200, answer.dump());
            } else if (options.polish_status) {
                nlohmann::ordered_json answer = {{"error", "test backend polishing failure"}};
                reply = LoopbackHttpServer::text(*options.polish_status, answer.dump());
            }
            if (reply) {
                reply->delay_before_head = LoopbackHttpServer::Millis(options.polish_delay_ms);
                return *reply;
            }
        }
        return LoopbackHttpServer::text(404, R"({"error":"not found"})");
    };

    std::optional<LoopbackHttpServer> server;
    try {
        server.emplace(script, static_cast<std::uint16_t>(options.port));
    } catch (const std::exception& e) {
        std::cerr << "sonvik_test_backend: cannot listen on 127.0.0.1:" << options.port << ": "
                  << e.what() << "\n";
        return 1;
    }
    // A request that comes in before the port line (possible with a fixed port) gets an
    // empty body; callers wait for that line.
    {
        std::lock_guard lock(catalog_mutex);
        catalog = catalog_json(options, files, server->url(files_prefix));
    }
    std::cout << "port=" << server->port() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    server.reset();
    return 0;
}

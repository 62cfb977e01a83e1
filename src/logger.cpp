#include "logger.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/cfg/env.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "resource_path.h"

namespace sonvik::logger {

namespace fs = std::filesystem;

namespace {

// "INFO [sonvik::app] message"
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string_view level = level_name(msg.level);
        msg.color_range_start = dest.size();
        dest.append(level.data(), level.data() + level.size());
        msg.color_range_end = dest.size();
        dest.push_back(' ');
        dest.push_back('[');
        std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        if (name.empty())
            name = "<unnamed>";
        dest.append(name.data(), name.data() + name.size());
        dest.push_back(']');
        dest.push_back(' ');
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
                return "TRACE";
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return "INFO";
            case spdlog::level::warn:
                return "WARN";
            default:
                return "ERROR";
        }
    }
};

struct Sinks {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    bool installed = false;
};

Sinks& sinks() {
    static Sinks instance;
    return instance;
}

}  // namespace

fs::path log_dir() {
    fs::path data = resource_path::app_data_dir();
    return data == "." ? fs::path("logs") : data / "logs";
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    std::string name(target);
    if (auto existing = spdlog::get(name))
        return existing;
    auto created = std::make_shared<spdlog::logger>(name, s.sinks.begin(), s.sinks.end());
    spdlog::initialize_logger(created);
    return created;
}

core::Result<Handle> init() {
    Sinks& s = sinks();
    fs::path dir = log_dir();
    // The file sink would only report the file as missing: say which folder and why.
    if (std::error_code ec = resource_path::create_private_dirs(dir))
        return core::fail("无法创建日志目录 {}: {}", dir.string(), ec.message());

    {
        std::lock_guard lock(s.mutex);
        if (s.installed)
            return core::fail("a logger is already installed");
        try {
            auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
                (dir / "sonvik.log").string(), /*truncate=*/false);
            file->set_level(spdlog::level::trace);
            auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
            console->set_level(spdlog::level::info);
            s.sinks = {file, console};
        } catch (const spdlog::spdlog_ex& e) {
            return core::fail(e.what());
        }
        // Loggers created before now had no sinks; hand them the real ones.
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = s.sinks; });
        // Every logger, present and future, formats its sinks with the one line format.
        spdlog::set_formatter(std::make_unique<LineFormatter>());
        s.installed = true;
    }

    if (std::getenv("SPDLOG_LEVEL")) {
        spdlog::cfg::load_env_levels();
    } else {
        auto info = spdlog::level::info;
        spdlog::details::registry::instance().set_levels({}, &info);
    }
    spdlog::flush_every(std::chrono::seconds(1));

    std::error_code ec;
    fs::path canonical = fs::canonical(log_dir(), ec);
    if (!ec)
        get("sonvik::logger")->info("日志文件目录: {}", canonical.string());
    return Handle(true);
}

void flush() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

namespace {
// Takes the sinks init() installed off every logger again, so a later init() (in a new home)
// starts afresh; sinks that others added to a logger stay.
void uninstall() {
    flush();
    // No flushing thread outlives the logging it served (a child forked later must not
    // inherit a lock that thread holds).
    spdlog::flush_every(std::chrono::seconds(0));
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        std::erase_if(l->sinks(), [&](const spdlog::sink_ptr& sink) {
            return std::find(s.sinks.begin(), s.sinks.end(), sink) != s.sinks.end();
        });
    });
    s.sinks.clear();
    s.installed = false;
}
}  // namespace

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        if (active_)
            uninstall();
        active_ = std::exchange(other.active_, false);
    }
    return *this;
}

Handle::~Handle() {
    if (active_)
        uninstall();
}

}  // namespace sonvik::logger

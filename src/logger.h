#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/clock.h"
#include "core/error.h"

namespace sonvik::logger {

// <app data dir>/logs, or "logs" relative to the working directory without a home.
std::filesystem::path log_dir();

// Keeps the file logger alive; dropping it writes out what is still buffered and ends the
// logging that init() started.
class Handle {
public:
    Handle() = default;
    Handle(Handle&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

private:
    friend core::Result<Handle> init();
    explicit Handle(bool active) : active_(active) {}
    bool active_ = false;
};

// Starts logging to <log_dir>/sonvik.log (appended, flushed every second) with a copy of
// info and above on stderr. The filter comes from SPDLOG_LEVEL ("info" when unset).
core::Result<Handle> init();

// Writes out buffered lines now; quitting calls this so the last second is not lost.
void flush();

// The logger of one target, such as "sonvik::settings". Loggers made before init() get
// their sinks when it runs; what they log before that is lost.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// How often a line that outside input brings about may be logged: another process that
// connects, a device that comes and goes, as often as it likes. Up to `burst` lines in a row
// go through, then one a `period`; the next line that goes through says how many were left
// out. Share one between the threads that log the line. `clock` must outlive the limit.
class Limit {
public:
    explicit Limit(unsigned burst = 20,
                   std::chrono::steady_clock::duration period = std::chrono::minutes(1),
                   const core::Clock& clock = core::system_clock());
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

    // How many lines were left out before this one, or none when this one is left out too.
    std::optional<std::uint64_t> admit();

private:
    std::mutex mutex_;
    const core::Clock& clock_;
    const unsigned burst_;
    const std::chrono::steady_clock::duration period_;
    unsigned available_;
    std::chrono::steady_clock::time_point refilled_;
    std::uint64_t left_out_ = 0;
};

// A log target for a module: `const logger::Target LOG{"sonvik::settings"};`
// Control characters and bytes that are no UTF-8 in a message are written escaped ("\n",
// "\x1b"), so that text from outside can neither make a line of its own nor reach the
// terminal as a command.
class Target {
public:
    explicit Target(std::string_view name) : logger_(get(name)) {}

    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) const {
        logger_->error(f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warn(fmt::format_string<Args...> f, Args&&... args) const {
        logger_->warn(f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) const {
        logger_->info(f, std::forward<Args>(args)...);
    }
    // info() and warn() for a line that outside input repeats at will, within `limit`.
    template <typename... Args>
    void info_limited(Limit& limit, fmt::format_string<Args...> f, Args&&... args) const {
        limited(spdlog::level::info, limit, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warn_limited(Limit& limit, fmt::format_string<Args...> f, Args&&... args) const {
        limited(spdlog::level::warn, limit, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) const {
        logger_->debug(f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void trace(fmt::format_string<Args...> f, Args&&... args) const {
        logger_->trace(f, std::forward<Args>(args)...);
    }

private:
    template <typename... Args>
    void limited(spdlog::level::level_enum level, Limit& limit, fmt::format_string<Args...> f,
                 Args&&... args) const {
        if (auto left_out = limit.admit()) {
            if (*left_out > 0)
                logger_->log(level, "此前 {} 条同类日志因过于频繁未写入", *left_out);
            logger_->log(level, f, std::forward<Args>(args)...);
        }
    }

    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace sonvik::logger

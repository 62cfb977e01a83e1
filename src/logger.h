#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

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

// A log target for a module: `const logger::Target LOG{"sonvik::settings"};`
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
    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) const {
        logger_->debug(f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void trace(fmt::format_string<Args...> f, Args&&... args) const {
        logger_->trace(f, std::forward<Args>(args)...);
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace sonvik::logger

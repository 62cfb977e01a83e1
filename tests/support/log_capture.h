#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "logger.h"

namespace sonvik::test {

// Collects what one log target writes, as "LEVEL message" (DEBUG, INFO, WARN, ERROR), at
// every level, whatever the filter says.
class LogLines {
public:
    explicit LogLines(std::string_view target)
        : logger_(logger::get(target)), sink_(std::make_shared<Sink>()), level_(logger_->level()) {
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::debug);
    }
    ~LogLines() {
        logger_->set_level(level_);
        std::erase(logger_->sinks(), sink_);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    bool contains(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        std::mutex lines_mutex;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const char* level = msg.level == spdlog::level::debug  ? "DEBUG"
                                : msg.level == spdlog::level::info ? "INFO"
                                : msg.level == spdlog::level::warn ? "WARN"
                                : msg.level == spdlog::level::err  ? "ERROR"
                                                                   : "OTHER";
            std::lock_guard lock(lines_mutex);
            lines.push_back(std::string(level) + " " +
                            std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum level_;
};

}  // namespace sonvik::test

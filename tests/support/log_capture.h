/*
 * Hooks one in-memory sink into the loggers of the named targets for as long as a LogLines object
 * lives, and answers questions about what arrived there. The constructor saves each logger's level
 * before lowering it to trace; the destructor puts the level back and takes the sink out. Logging
 * threads append under the sink's lines_mutex, and the queries read under the same lock, mostly
 * through the copy that lines() makes. A query therefore sees what was logged up to that moment,
 * not what is still to come.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "logger.h"

namespace sonvik::test {

// Collects what some log targets write while it lives, as "LEVEL message" lines (TRACE,
// DEBUG, INFO, WARN, ERROR), at every level, whatever the filter says.
class LogLines {
public:
    explicit LogLines(std::string_view target) : LogLines({target}) {}
    LogLines(std::initializer_list<std::string_view> targets) : sink_(std::make_shared<Sink>()) {
        for (std::string_view target : targets) {
            auto logger = logger::get(target);
            loggers_.emplace_back(logger, logger->level());
            logger->sinks().push_back(sink_);
            logger->set_level(spdlog::level::trace);
        }
    }
    ~LogLines() {
        for (auto& [logger, level] : loggers_) {
            logger->set_level(level);
            // Compares pointers, so only this object's sink goes; the logger's other sinks stay.
            std::erase(logger->sinks(), sink_);
        }
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        std::vector<std::string> all;
        for (const Line& line : sink_->lines)
            all.push_back(line.text);
        return all;
    }
    // All lines, each ending in a line break.
    std::string text() const {
        std::string all;
        for (const std::string& line : lines())
            all += line + "\n";
        return all;
    }
    // Whether one line is `line`, to the letter.
    bool contains(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Whether `fragment` stands anywhere in what was logged.
    bool has(const std::string& fragment) const { return count(fragment) > 0; }
    // Counts every occurrence, not lines. The search moves on by one character, so overlapping
    // ones count too: "aa" is found twice in "aaa". A fragment that spans two lines is not found.
    size_t count(const std::string& fragment) const {
        size_t n = 0;
        for (const std::string& line : lines())
            for (auto at = line.find(fragment); at != std::string::npos;
                 at = line.find(fragment, at + 1))
                ++n;
        return n;
    }
    // When the first line holding `fragment` was written.
    std::optional<std::chrono::steady_clock::time_point> when(const std::string& fragment) const {
        // Goes to the sink directly, since lines() leaves the times out.
        std::lock_guard lock(sink_->lines_mutex);
        for (const Line& line : sink_->lines)
            if (line.text.find(fragment) != std::string::npos)
                return line.at;
        return std::nullopt;
    }

private:
    struct Line {
        // Taken when the sink gets the message, on the steady clock, so a test can compare it with
        // its own readings even if the wall clock is changed.
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        // Separate from the mutex of base_sink, which is held around sink_it_ but is not
        // accessible to LogLines.
        std::mutex lines_mutex;
        std::vector<Line> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // Levels without a name here, such as critical, show up as "OTHER".
            const char* level = msg.level == spdlog::level::trace   ? "TRACE"
                                : msg.level == spdlog::level::debug ? "DEBUG"
                                : msg.level == spdlog::level::info  ? "INFO"
                                : msg.level == spdlog::level::warn  ? "WARN"
                                : msg.level == spdlog::level::err   ? "ERROR"
                                                                    : "OTHER";
            std::lock_guard lock(lines_mutex);
            // The payload is the bare message without the logger's pattern, so a warning "disk
            // full" becomes "WARN disk full". It is copied because log_msg only refers to the
            // text.
            lines.push_back(
                {std::chrono::steady_clock::now(),
                 std::string(level) + " " + std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };
    // Shared with the loggers, which hold it in their sink lists.
    std::shared_ptr<Sink> sink_;
    // Each logger with the level it had before, for the destructor to restore.
    std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
};

}  // namespace sonvik::test

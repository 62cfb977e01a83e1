#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/sinks/ostream_sink.h>

#include "logger.h"
#include "platform/key_store.h"

namespace sonvik::test {

// Collects what one log target (the settings module's unless named) logs, as "LEVEL text"
// lines, while it lives.
class SettingsLog {
public:
    explicit SettingsLog(std::string_view target = "sonvik::settings")
        : logger_(logger::get(target)), old_level_(logger_->level()) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("%^%L%$ %v");
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~SettingsLog() {
        logger_->set_level(old_level_);
        std::erase(logger_->sinks(), sink_);
    }
    SettingsLog(const SettingsLog&) = delete;
    SettingsLog& operator=(const SettingsLog&) = delete;

    std::string text() const { return out_.str(); }
    bool has(const std::string& fragment) const {
        return text().find(fragment) != std::string::npos;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum old_level_;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A fresh in-memory keychain for the current test.
inline std::shared_ptr<platform::MemoryKeyStore> install_memory_key_store() {
    auto store = std::make_shared<platform::MemoryKeyStore>();
    platform::install_key_store(store);
    return store;
}

}  // namespace sonvik::test

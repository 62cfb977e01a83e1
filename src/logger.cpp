#include "logger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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

void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
}

void append_escape(spdlog::memory_buf_t& dest, const char* format, unsigned value) {
    char buffer[12];
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    append(dest, std::string_view(buffer, static_cast<size_t>(n)));
}

// The length of the UTF-8 sequence at the start of `text` and its code point, or 0 when it
// is not a well-formed one (overlong forms and surrogates included).
size_t utf8_sequence(std::string_view text, char32_t& code_point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0f;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        code_point = (code_point << 6) | (byte(i) & 0x3f);
    }
    return length;
}

// Characters that change how the text around them reads: the C1 controls, and the marks,
// embeddings, overrides and isolates of bidirectional text.
bool invisible_control(char32_t c) {
    return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// The message as it goes into a line: what could end the line, move the cursor, colour the
// terminal or turn the text around is written as an escape instead.
void append_message(spdlog::memory_buf_t& dest, std::string_view text) {
    size_t plain = 0;
    while (plain < text.size()) {
        const auto c = static_cast<unsigned char>(text[plain]);
        if (c < 0x20 || c >= 0x7f)
            break;
        ++plain;
    }
    if (plain == text.size()) {
        append(dest, text);
        return;
    }
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            dest.push_back(static_cast<char>(c));
            ++i;
        } else if (c == '\n' || c == '\r' || c == '\t') {
            append(dest, c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t");
            ++i;
        } else if (c < 0x80) {
            append_escape(dest, "\\x%02x", c);
            ++i;
        } else if (char32_t code_point = 0;
                   size_t length = utf8_sequence(text.substr(i), code_point)) {
            if (invisible_control(code_point))
                append_escape(dest, "\\u%04x", static_cast<unsigned>(code_point));
            else
                append(dest, text.substr(i, length));
            i += length;
        } else {
            append_escape(dest, "\\x%02x", c);
            ++i;
        }
    }
}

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
        append_message(dest, std::string_view(msg.payload.data(), msg.payload.size()));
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

Limit::Limit(unsigned burst, std::chrono::steady_clock::duration period, const core::Clock& clock)
    : clock_(clock), burst_(burst), period_(period), available_(burst), refilled_(clock.now()) {}

std::optional<std::uint64_t> Limit::admit() {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    if (available_ < burst_ && period_.count() > 0) {
        const auto periods = (now - refilled_) / period_;
        if (periods > 0) {
            available_ = static_cast<unsigned>(
                std::min<std::int64_t>(burst_, available_ + static_cast<std::int64_t>(periods)));
            refilled_ += periods * period_;
        }
    }
    if (available_ == 0) {
        ++left_out_;
        return std::nullopt;
    }
    if (available_ == burst_)
        refilled_ = now;
    --available_;
    return std::exchange(left_out_, 0);
}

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
            // The log holds what was dictated. A file that cannot be made private is left to
            // the sink, which reports why it cannot open it.
            (void)resource_path::make_private_file(dir / "sonvik.log");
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

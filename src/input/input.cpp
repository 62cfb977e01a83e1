/*
 * Filters text down to what may be typed and enters it through a typer made by the installed
 * factory. The queue's thread runs one job at a time; while a text waits out its delay, it makes a
 * typer in advance and leaves it in a thread-local slot, where create_text_typer finds it once the
 * job asks on that thread. One mutex guards the factory and its name, another the queue, and
 * neither is held while a factory or a job runs.
 */
#include "input/input.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/process_state.h"
#include "core/spawn.h"
#include "core/text.h"
#include "latency/latency.h"
#include "logger.h"

namespace sonvik::input {

namespace {

struct Installed {
    std::mutex mutex;
    std::string name = "XTest";
    TextTyperFactory factory;
};

Installed& installed() {
    static Installed instance;
    return instance;
}

// The fields are moved one by one because the mutex makes Installed unassignable; this brings back
// "XTest" and an empty factory.
const bool RESETS = core::register_reset([] {
    Installed start;
    std::lock_guard lock(installed().mutex);
    installed().name = std::move(start.name);
    installed().factory = std::move(start.factory);
});

std::pair<std::string, TextTyperFactory> current_factory() {
    std::lock_guard lock(installed().mutex);
    return {installed().name, installed().factory};
}

const logger::Target LOG{"sonvik::input"};

// A dictated text that did not reach the focused window is still in the log, so the user can
// get it back.
void log_untyped(std::string_view text) {
    LOG.warn("未能确认输入的文字（{} 字节）: {}", text.size(), text);
}

bool typeable(char32_t c) {
    if (c < 0x20)
        return c == U'\t' || c == U'\n';
    if (c >= 0x7F && c <= 0x9F)  // DEL and C1
        return false;
    // LRE, RLE, PDF, LRO, RLO and LRI, RLI, FSI, PDI.
    return !(c >= 0x202A && c <= 0x202E) && !(c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string typeable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        std::optional<char32_t> c = text::next_code_point(text, at);
        // CR LF becomes one line feed and CR CR two, so "a\r\nb" gives "a\nb".
        if (c == U'\r') {
            out += '\n';
            if (at < text.size() && text[at] == '\n')
                ++at;
        } else if (!c || typeable(*c)) {
            out.append(text.substr(start, at - start));
        }
    }
    return out;
}

void install_text_typer_factory(std::string name, TextTyperFactory factory) {
    std::lock_guard lock(installed().mutex);
    installed().name = std::move(name);
    installed().factory = std::move(factory);
}

namespace {

// The typer the typing thread made for the job it is about to run, while its text waited.
thread_local std::shared_ptr<platform::TextTyper> PREPARED;

}  // namespace

core::Result<std::shared_ptr<platform::TextTyper>> create_text_typer() {
    // Emptying the slot hands the prepared typer to one caller; a second call in the same job
    // makes its own.
    if (PREPARED)
        return std::exchange(PREPARED, nullptr);
    TextTyperFactory factory = current_factory().second;
    core::Result<std::shared_ptr<platform::TextTyper>> typer =
        factory ? factory() : core::fail("没有可用的键盘输入模拟");
    // A factory that succeeds with a null pointer counts as failed, so callers may dereference
    // what a success holds.
    if (typer && !*typer)
        typer = core::fail("没有可用的键盘输入模拟");
    return typer;
}

core::Status type_into_focused(std::string_view given) {
    const std::string text = typeable_text(given);
    if (text.empty())
        return {};

    std::string name = current_factory().first;
    core::Result<std::shared_ptr<platform::TextTyper>> typer = create_text_typer();
    if (!typer) {
        log_untyped(text);
        std::string reason = typer.error().top();
        return core::failed(
            typer, fmt::format("{} 初始化失败: {}（macOS .app 需授予辅助功能权限）", name, reason));
    }

    latency::mark("typer ready");
    if (auto typed = (*typer)->type_text(text); !typed) {
        // Logs only what lies past delivered(): 4 of 10 bytes delivered leaves the last 6. The min
        // keeps substr from throwing should the count exceed the text.
        log_untyped(std::string_view(text).substr(std::min((*typer)->delivered(), text.size())));
        std::string reason = typed.error().top();
        return core::failed(
            typed,
            fmt::format("输入模拟失败: {}（请确认焦点在目标输入框且已授予辅助功能权限）", reason));
    }
    return {};
}

// After abandon() the stop does nothing more, but the join still waits for a running job.
TypingQueue::~TypingQueue() {
    stop(false);
    if (thread_.joinable())
        thread_.join();
}

void TypingQueue::enqueue(std::string text, Job job, std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            log_untyped(text);
            return;
        }
        // Jobs run in queue order whatever their delay: behind one with 500 ms, a job with none
        // waits until that one has finished.
        jobs_.push_back(
            {std::move(text), std::move(job), std::chrono::steady_clock::now() + delay});
        if (!thread_.joinable())
            thread_ = core::spawn("sonvik-typing", [this] { run(); });
    }
    wake_.notify_one();
}

void TypingQueue::abandon() {
    stop(true);
}

// Only the first call acts, so a destructor running after abandon() logs no text twice.
void TypingQueue::stop(bool leaving_the_running_job) {
    std::deque<Queued> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        dropped.swap(jobs_);
        if (running_ && leaving_the_running_job)
            LOG.warn("文字仍在输入中，可能没有输入完: {}", *running_);
    }
    wake_.notify_one();
    for (const Queued& queued : dropped)
        log_untyped(queued.text);
}

void TypingQueue::run() {
    for (;;) {
        Queued queued;
        {
            std::unique_lock lock(mutex_);
            running_.reset();
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Its typer is made while the text waits out its delay, off the road to its first
            // character; one that cannot be made is left to the job, which says why.
            if (!stopping_ && std::chrono::steady_clock::now() < jobs_.front().not_before &&
                !typeable_text(jobs_.front().text).empty()) {
                // enqueue() and stop() must not wait for the mutex while a typer is made. A stop
                // in this gap empties jobs_, hence the empty check in the wait below.
                lock.unlock();
                auto typer = create_text_typer();
                lock.lock();
                PREPARED = typer ? *typer : nullptr;
            }
            // Still waiting, the job stays in the queue, where a quit finds it.
            wake_.wait_until(
                lock, jobs_.empty() ? std::chrono::steady_clock::now() : jobs_.front().not_before,
                [this] { return stopping_; });
            // Has to come before front(), since stop() has emptied the queue by then.
            if (stopping_)
                return;
            queued = std::move(jobs_.front());
            jobs_.pop_front();
            running_ = queued.text;
        }
        queued.job(queued.text);
        // Drops a typer the job left unused, so that it is not carried over to the next text.
        PREPARED.reset();
    }
}

TypingQueue& typing_queue() {
    static TypingQueue queue;
    return queue;
}

}  // namespace sonvik::input

#include "input/input.h"

#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/spawn.h"
#include "latency/latency.h"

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

std::pair<std::string, TextTyperFactory> current_factory() {
    std::lock_guard lock(installed().mutex);
    return {installed().name, installed().factory};
}

}  // namespace

void install_text_typer_factory(std::string name, TextTyperFactory factory) {
    std::lock_guard lock(installed().mutex);
    installed().name = std::move(name);
    installed().factory = std::move(factory);
}

core::Result<std::shared_ptr<platform::TextTyper>> create_text_typer() {
    TextTyperFactory factory = current_factory().second;
    core::Result<std::shared_ptr<platform::TextTyper>> typer =
        factory ? factory() : core::fail("没有可用的键盘输入模拟");
    if (typer && !*typer)
        typer = core::fail("没有可用的键盘输入模拟");
    return typer;
}

core::Status type_into_focused(std::string_view text) {
    if (text.empty())
        return {};

    std::string name = current_factory().first;
    core::Result<std::shared_ptr<platform::TextTyper>> typer = create_text_typer();
    if (!typer) {
        std::string reason = typer.error().top();
        return core::failed(
            typer, fmt::format("{} 初始化失败: {}（macOS .app 需授予辅助功能权限）", name, reason));
    }

    latency::mark("typer ready");
    if (auto typed = (*typer)->type_text(text); !typed) {
        std::string reason = typed.error().top();
        return std::unexpected(
            std::move(typed.error())
                .context(fmt::format(
                    "输入模拟失败: {}（请确认焦点在目标输入框且已授予辅助功能权限）", reason)));
    }
    return {};
}

TypingQueue::~TypingQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void TypingQueue::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        jobs_.push_back(std::move(job));
        if (!thread_.joinable())
            thread_ = core::spawn("sonvik-typing", [this] { run(); });
    }
    wake_.notify_one();
}

void TypingQueue::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

TypingQueue& typing_queue() {
    static TypingQueue queue;
    return queue;
}

}  // namespace sonvik::input

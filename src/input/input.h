#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "platform/text_typer.h"

namespace sonvik::input {

// Makes a fresh typer for one typing job; fails with the reason it cannot type.
using TextTyperFactory = std::function<core::Result<std::shared_ptr<platform::TextTyper>>()>;

// The process-wide way to make typers, under the name that heads its creation errors. Until
// one is installed every typing job fails at creation: nothing is ever typed by other means.
void install_text_typer_factory(std::string name, TextTyperFactory factory);

// A typer from the installed factory, as a typing job would make it; fails with the
// factory's reason, or when none is installed.
core::Result<std::shared_ptr<platform::TextTyper>> create_text_typer();

// Enters the UTF-8 text into whichever window has the keyboard focus, as keyboard input.
// An empty text succeeds without creating a typer. Every call makes and drops its own typer,
// so a typer that could not start last time is tried again. Blocks while typing.
core::Status type_into_focused(std::string_view text);

// Runs typing jobs one after another on a thread of its own. Typing a long text blocks for
// as long as its keys take, and that must never be the UI thread's time; one thread for all
// of them keeps two texts from interleaving and keeps them in the order they were queued.
class TypingQueue {
public:
    using Job = std::function<void()>;

    TypingQueue() = default;
    // Waits for the job running at that moment (a typer gives its temporary key bindings back
    // only at the end of its text); jobs still waiting are dropped without running.
    ~TypingQueue();
    TypingQueue(const TypingQueue&) = delete;
    TypingQueue& operator=(const TypingQueue&) = delete;

    // Queues the job behind those already queued; never waits. The thread starts with the
    // first job.
    void enqueue(Job job);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// The process-wide queue that dictated texts are typed through.
TypingQueue& typing_queue();

}  // namespace sonvik::input

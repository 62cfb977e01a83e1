#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// What of a text may be typed. Speech cannot ask for a control key, and one carried in from
// the network would act instead of appearing: ESC, ^C, ^D, ^U or ^Z in a terminal, ESC in an
// editor's insert mode, a C1 control such as CSI, or a bidirectional override that shows the
// text in another order than the one it runs in. Dropped: C0 controls except tab and line
// feed (CR LF and a lone CR become a line feed), DEL, C1, and the bidirectional embedding,
// override and isolate controls. What shapes text (ZWJ, ZWNJ, variation selectors, the
// directional marks) stays. Bytes that are not UTF-8 are left for the typer to refuse.
std::string typeable_text(std::string_view text);

// Enters the UTF-8 text into whichever window has the keyboard focus, as keyboard input,
// after typeable_text().
// A text with nothing typeable succeeds without creating a typer. Every call makes and drops its
// own typer, so a typer that could not start last time is tried again. Blocks while typing.
core::Status type_into_focused(std::string_view text);

// Runs typing jobs one after another on a thread of its own. Typing a long text blocks for
// as long as its keys take, and that must never be the UI thread's time; one thread for all
// of them keeps two texts from interleaving and keeps them in the order they were queued.
class TypingQueue {
public:
    // Types the text it is given.
    using Job = std::function<void(const std::string& text)>;

    TypingQueue() = default;
    // Drops the jobs still waiting, with their texts in the log, and waits for the job
    // running at that moment (a typer gives its temporary key bindings back only at the end
    // of its text).
    ~TypingQueue();
    TypingQueue(const TypingQueue&) = delete;
    TypingQueue& operator=(const TypingQueue&) = delete;

    // Queues the job for `text` behind those already queued, to start `delay` from now at the
    // earliest; never waits. The thread starts with the first job. Once abandoned, the text
    // only goes to the log.
    void enqueue(std::string text, Job job,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    // For the quit, which ends the process without waiting for the typing: no further job
    // starts, and the log keeps each text not typed yet, the one being typed included.
    void abandon();

private:
    struct Queued {
        std::string text;
        Job job;
        std::chrono::steady_clock::time_point not_before;
    };
    void run();
    void stop(bool leaving_the_running_job);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> jobs_;
    std::optional<std::string> running_;
    bool stopping_ = false;
    std::thread thread_;
};

// The process-wide queue that dictated texts are typed through.
TypingQueue& typing_queue();

}  // namespace sonvik::input

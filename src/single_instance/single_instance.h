#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <QPointer>
#include <QSocketNotifier>

#include "core/error.h"
#include "core/unique_fd.h"
#include "logger.h"

// One running copy per user. The first copy holds a lock and listens on a socket beside it;
// a later start connects, the first copy shows its window, and the later one ends.
// The lock goes with the process that held it, so a copy that crashed blocks nothing.
namespace sonvik::single_instance {

// The folder of the lock and the socket: $XDG_RUNTIME_DIR, else a private folder of this
// user under the temporary directory. Either must belong to this user and be closed to others.
core::Result<std::filesystem::path> runtime_dir();

// The first copy: holds the lock for as long as it lives.
class Instance {
public:
    Instance(core::UniqueFd lock, core::UniqueFd listener);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Needs the application object: from its event loop on, every later start of this user
    // calls `activate` on this thread, as a queued call, and is told `display`, the X display
    // the window opens on.
    void serve(std::function<void()> activate, std::string display = {});
    // From the quit on: later starts find nobody listening and wait for the lock instead, so
    // that a request is never taken by a copy that is ending.
    void stop_serving();
    bool listening() const { return static_cast<bool>(listener_); }

private:
    void accept_pending();

    core::UniqueFd lock_;
    core::UniqueFd listener_;
    QPointer<QSocketNotifier> notifier_;  // owned by the application object
    std::function<void()> activate_;
    std::shared_ptr<std::atomic<bool>> activation_queued_ = std::make_shared<std::atomic<bool>>();
    std::string reply_;
    logger::Limit restarts_;  // the lines that later starts add to the log
};

// The outcome of a start: this is the first copy (`instance` is set), or the running copy
// took the request to show itself (`handed_over`; `confirmed` once it said so, naming the
// `display` its window opens on), or neither could be made sure of (`error`). When the lock
// cannot be had at all, the program runs `alone`; when something that cannot be replaced
// stands where the lock goes and no running copy answers, it is `refused` rather than run
// beside a copy it cannot see.
struct Claim {
    std::unique_ptr<Instance> instance;
    bool handed_over = false;
    bool confirmed = false;
    std::string display;
    pid_t running_pid = 0;  // the running copy that was asked, when known
    bool alone = false;
    bool refused = false;
    std::string error;
    std::string replaced;  // what was found in place of the lock file and replaced
};

// Takes the lock in `dir`, or hands over to the copy that holds it. A copy that holds the
// lock but has not begun to listen yet (it is starting) is given `wait` to do so.
Claim claim(const std::filesystem::path& dir,
            std::chrono::milliseconds wait = std::chrono::seconds(5));

// What a later start tells the user: where the running copy opened its window (`here` is
// this start's display), or that it does not answer.
std::string handed_over_message(const Claim& claim, const std::optional<std::string>& here);

// The program's start: claims in runtime_dir(). A later copy writes one line to standard
// error and the process ends with status 0 when the first copy took the request, 1 when it
// did not answer (the request stays queued). A lock place that cannot be replaced ends the
// start with status 1 and a line that says what to remove. A folder or a lock that cannot be
// used otherwise leaves the program to run on its own, with a warning.
std::unique_ptr<Instance> claim_or_exit();

}  // namespace sonvik::single_instance

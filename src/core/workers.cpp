/*
 * Keeps one record per worker thread, in a list guarded by a mutex, and ends them together. start
 * adds a record, the thread marks it done when its body returns, and a later start or stop_all
 * joins and erases it. The set and its threads share ownership of this state, so a detached thread
 * can still report its end after the set is gone.
 */
#include "core/workers.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "core/spawn.h"

namespace sonvik::core {

struct Workers::Shared {
    struct Worker {
        std::string name;
        std::thread thread;
        bool done = false;
    };

    std::mutex mutex;
    std::condition_variable ended;
    std::stop_source stop;
    std::list<Worker> workers;

    // The caller holds the mutex. Joining under it is possible because a worker sets done in its
    // last hold of that mutex. A thread detached by stop_all is no longer joinable, so its record
    // is just erased.
    void reap_locked() {
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done) {
                if (it->thread.joinable())
                    it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    bool all_done_locked() const {
        for (const Worker& worker : workers)
            if (!worker.done)
                return false;
        return true;
    }
};

Workers::Workers() : shared_(std::make_shared<Shared>()) {}

Workers::~Workers() {
    std::lock_guard lock(shared_->mutex);
    for (Shared::Worker& worker : shared_->workers)
        if (worker.thread.joinable())
            worker.done ? worker.thread.join() : worker.thread.detach();
}

bool Workers::start(std::string name, std::function<void(std::stop_token)> body) {
    // Held until worker.thread is assigned: the new thread needs this mutex to set done, so its
    // record cannot be reaped half-filled. It also makes stop_all wait for a start already past
    // the test below, and then see its worker.
    std::lock_guard lock(shared_->mutex);
    if (shared_->stop.stop_requested())
        return false;
    shared_->reap_locked();
    Shared::Worker& worker = shared_->workers.emplace_back();
    worker.name = name;
    // The record stays in the list until it is joined, and the list never moves its nodes.
    worker.thread = spawn(std::move(name), [shared = shared_, &worker, body = std::move(body),
                                            token = shared_->stop.get_token()] {
        body(token);
        {
            std::lock_guard lock(shared->mutex);
            worker.done = true;
        }
        shared->ended.notify_all();
    });
    return true;
}

std::vector<std::string> Workers::stop_all(std::chrono::steady_clock::time_point deadline,
                                           const std::function<bool()>& give_up) {
    Shared& s = *shared_;
    // A stop callback may run what it likes (end a child process), so the lock is not held.
    s.stop.request_stop();
    constexpr auto slice = std::chrono::milliseconds(10);
    std::unique_lock lock(s.mutex);
    // give_up runs with the mutex held, so it must not call start, running or any_running on this
    // set. The wait releases the mutex, letting workers set done, and wakes at least every slice
    // to poll give_up again.
    while (!s.all_done_locked() && std::chrono::steady_clock::now() < deadline &&
           !(give_up && give_up()))
        s.ended.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + slice));
    std::vector<std::string> left;
    for (Shared::Worker& worker : s.workers) {
        // A worker detached by an earlier call is skipped, so its name is returned only once,
        // though running() lists it until it ends.
        if (worker.done || !worker.thread.joinable())
            continue;
        left.push_back(worker.name);
        worker.thread.detach();
    }
    s.reap_locked();
    return left;
}

bool Workers::stopping() const {
    return shared_->stop.stop_requested();
}

std::stop_token Workers::stop_token() const {
    return shared_->stop.get_token();
}

bool Workers::any_running() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->all_done_locked();
}

std::vector<std::string> Workers::running() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<std::string> names;
    for (const Shared::Worker& worker : shared_->workers)
        if (!worker.done)
            names.push_back(worker.name);
    return names;
}

Workers& workers() {
    static Workers set;
    return set;
}

}  // namespace sonvik::core

#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sonvik::core {

namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
    // Told of every message, under the lock, so that it is never called once cleared.
    std::function<void()> on_send;
};
}  // namespace detail

template <typename T>
class Receiver;

// Sending end of an unbounded FIFO channel. Copies are further senders. A send after the
// receiver is gone is dropped, never an error: the consumer has simply stopped listening.
template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            detach();
            state_ = other.state_;
            attach();
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Returns false when the message was dropped because nobody receives any more.
    bool send(T value) const {
        if (!state_)
            return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive)
                return false;
            state_->queue.push_back(std::move(value));
            if (state_->on_send)
                state_->on_send();
        }
        state_->ready.notify_one();
        return true;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving end; there is exactly one.
template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Calls `notify` on the sender's thread after each message has been queued, until it is
    // replaced or the receiver is gone; an empty function stops it. It runs under the
    // channel's lock: it must be short and must not touch the channel.
    void on_send(std::function<void()> notify) {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->on_send = std::move(notify);
    }

    // Never blocks.
    std::optional<T> try_recv() {
        if (!state_)
            return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // Waits for a message; nullopt once the queue is empty and every sender is gone.
    std::optional<T> recv() {
        if (!state_)
            return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Waits at most `timeout`; nullopt on time-out or when every sender is gone.
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_)
            return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, timeout,
                               [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::optional<T> pop_locked() {
        if (state_->queue.empty())
            return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }
    void close() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
        state_->on_send = nullptr;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace sonvik::core

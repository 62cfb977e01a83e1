#pragma once

#include <mutex>
#include <utility>

namespace sonvik::core {

// A value that can only be reached while its mutex is held.
template <typename T>
class Locked {
public:
    class Guard {
    public:
        T& operator*() { return *value_; }
        T* operator->() { return value_; }

    private:
        friend class Locked;
        Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    Guard lock() { return Guard(mutex_, value_); }

    // Runs f with the value while the lock is held and returns what f returns.
    template <typename F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace sonvik::core

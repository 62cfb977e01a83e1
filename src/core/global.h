#pragma once

#include <memory>
#include <mutex>

namespace sonvik::core {

// An app-wide global: installed once on the main thread during set-up, then reached from
// any thread through a shared handle. Before it is installed, get() gives nullptr.
template <typename T>
class Global {
public:
    void set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace sonvik::core

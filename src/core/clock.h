#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace sonvik::core {

// Time as the program sees it. Code that waits, blinks or expires takes a Clock so that
// tests can move time by hand instead of sleeping.
class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual int64_t unix_ms() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    int64_t unix_ms() const override;
};

// The process-wide system clock.
const Clock& system_clock();

// A clock that only moves when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t unix_ms = 1'700'000'000'000) : unix_ms_(unix_ms) {}
    Instant now() const override { return Instant(std::chrono::milliseconds(offset_ms_.load())); }
    int64_t unix_ms() const override { return unix_ms_.load() + offset_ms_.load(); }
    void advance(std::chrono::milliseconds by) { offset_ms_ += by.count(); }

private:
    std::atomic<int64_t> unix_ms_;
    std::atomic<int64_t> offset_ms_{0};
};

}  // namespace sonvik::core

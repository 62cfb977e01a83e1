#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "core/global.h"
#include "core/locked.h"

namespace sonvik::test {

// Gives a mutable global another value for the scope and puts back the one it had at the
// scope's end, also when an ASSERT returns early. Between two tests the registry resets every
// global anyway (core/process_state.h); this is for a change that must end sooner, or that
// the test's fixture holds.
//
//     test::Override rest(ui::TIMING.tooltip_rest, std::chrono::milliseconds(20));
template <typename T>
class Override {
public:
    template <typename V>
    Override(T& target, V&& value)
        : target_(target), before_(std::exchange(target, std::forward<V>(value))) {}
    ~Override() { target_ = std::move(before_); }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

private:
    T& target_;
    T before_;
};

template <typename U>
class Override<std::atomic<U>> {
public:
    Override(std::atomic<U>& target, U value) : target_(target), before_(target.exchange(value)) {}
    ~Override() { target_.store(before_); }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

private:
    std::atomic<U>& target_;
    U before_;
};

template <typename U>
class Override<core::Global<U>> {
public:
    Override(core::Global<U>& target, std::shared_ptr<U> value)
        : target_(target), before_(target.get()) {
        target_.set(std::move(value));
    }
    ~Override() { target_.set(std::move(before_)); }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

private:
    core::Global<U>& target_;
    std::shared_ptr<U> before_;
};

template <typename U>
class Override<core::Locked<U>> {
public:
    template <typename V>
    Override(core::Locked<U>& target, V&& value)
        : target_(target), before_(std::exchange(*target.lock(), std::forward<V>(value))) {}
    ~Override() { *target_.lock() = std::move(before_); }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

private:
    core::Locked<U>& target_;
    U before_;
};

template <typename T, typename V>
Override(T&, V&&) -> Override<T>;

// The same for state a module keeps behind a setter: installs `value` now and `after` at the
// scope's end. For a hook that refers to the test's own locals, which must not outlive them.
//
//     test::Installed handler(set_x11_display_lost_handler, on_lost, nullptr);
template <typename Set, typename After>
class Installed {
public:
    template <typename V>
    Installed(Set set, V&& value, After after) : set_(std::move(set)), after_(std::move(after)) {
        set_(std::forward<V>(value));
    }
    ~Installed() { set_(std::move(after_)); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

private:
    Set set_;
    After after_;
};

template <typename Set, typename V, typename After>
Installed(Set, V&&, After) -> Installed<Set, After>;

}  // namespace sonvik::test

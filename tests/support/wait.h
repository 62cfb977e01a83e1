#pragma once

#include <chrono>
#include <functional>

namespace sonvik::test {

// How long a test waits for a state before it gives up: far longer than anything takes on an
// idle machine, so that only a fault, never a busy machine, runs into it.
inline constexpr std::chrono::milliseconds WAIT_LIMIT{20'000};

// Checks `done` until it holds or `limit` has passed, and says whether it held. On the
// application's thread the Qt events are handled in between, as the program's own loop would.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = WAIT_LIMIT);

// What the application's loop did during a wait_until on its thread: the longest pause between
// two ticks of a 10 ms timer, which shows whether anything held the loop up, and the ticks.
struct LoopWatch {
    bool done = false;
    std::chrono::steady_clock::duration longest_gap{};
    int ticks = 0;
};
LoopWatch watch_loop_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = WAIT_LIMIT);

}  // namespace sonvik::test

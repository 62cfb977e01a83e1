/*
 * Reads wall time as whole milliseconds and hands out one shared clock, built on first use.
 */
#include "core/clock.h"

namespace sonvik::core {

int64_t SystemClock::unix_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace sonvik::core

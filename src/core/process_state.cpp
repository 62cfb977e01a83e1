#include "core/process_state.h"

#include <mutex>
#include <utility>
#include <vector>

namespace sonvik::core {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::function<void()>> resets;
};

// Made on first use: registrations run from the initialisers of other files, in no fixed order.
// Never destroyed, as the state it resets is not.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

}  // namespace

bool register_reset(std::function<void()> reset) {
    std::lock_guard lock(registry().mutex);
    registry().resets.push_back(std::move(reset));
    return true;
}

void reset_process_state() {
    std::vector<std::function<void()>> resets;
    {
        std::lock_guard lock(registry().mutex);
        resets = registry().resets;
    }
    for (const auto& reset : resets)
        reset();
}

}  // namespace sonvik::core

#pragma once

#include <shared_mutex>

namespace sonvik::core {

// A file being written where readers look for it (settings, model state, a recording) holds
// a pass while it writes. Ending the process at short notice first closes the gate: it waits
// until the passes are back and lets no new write begin, so nothing is left half-written.
class WritePass {
public:
    WritePass();
    WritePass(const WritePass&) = delete;
    WritePass& operator=(const WritePass&) = delete;

private:
    std::shared_lock<std::shared_mutex> lock_;
};

// Waits for the writes under way; every later WritePass blocks for good. For a process that
// is about to end: the gate never opens again. Must not be called while holding a pass.
void close_write_gate();

}  // namespace sonvik::core

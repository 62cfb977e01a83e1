#include "core/write_gate.h"

namespace sonvik::core {

namespace {

std::shared_mutex& gate() {
    static auto* instance = new std::shared_mutex;  // still there for threads left at exit
    return *instance;
}

}  // namespace

WritePass::WritePass() : lock_(gate()) {}

void close_write_gate() {
    gate().lock();
}

}  // namespace sonvik::core

#pragma once

#include <functional>

namespace sonvik::core {

// The process's mutable state, put back between two tests so that tests in one process never
// lean on each other. Each mutable global, singleton and hook registers, next to its
// definition, how it goes back to the value the process starts with:
//
//     const bool RESETS = core::register_reset([] { MENU_REFRESH_REQUESTED = false; });
//
// Registering runs as the program starts (the initialiser of a namespace-scope constant); the
// program itself never resets anything. Needing none: what is installed on the application
// object once and lives as long as it (event filters, menus, the loop's stall watch), a
// library loaded once, a cache checked against what it caches, and what belongs to work still
// under way (workers, pending writes, the quit).
bool register_reset(std::function<void()> reset);

// Puts every registered piece of state back. Files register in no fixed order, so no reset
// leans on another having run. On the UI thread while the application object exists: some
// of them close windows.
void reset_process_state();

}  // namespace sonvik::core

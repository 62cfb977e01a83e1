#include "updater/updater.h"

namespace sonvik::updater {

// The updater has no start-up task of its own yet.
void run_startup_hooks() {}

// The update state arrives with the updater; there is nothing to initialise yet.
void init() {}

}  // namespace sonvik::updater

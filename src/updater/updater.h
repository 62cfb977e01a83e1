#pragma once

namespace sonvik::updater {

// The self-update start-up hook; returns unless the update machinery needs the process.
void run_startup_hooks();

// Stores the feed address and an idle update status.
void init();

}  // namespace sonvik::updater

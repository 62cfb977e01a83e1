#pragma once

#include <deque>
#include <optional>
#include <string>

#include "core/locked.h"

namespace sonvik::updater {

struct UpdateState {
    // Requests for the user interface, oldest first: a text becomes a toast, none opens the
    // update window.
    std::deque<std::optional<std::string>> ui_requests;
    // Raised on every change of the update state; the main loop reads and clears it.
    bool dirty = false;
};

extern core::Locked<UpdateState> UPDATE_STATE;

// The self-update start-up hook; returns unless the update machinery needs the process.
void run_startup_hooks();

// Stores the feed address and an idle update status.
void init();

// Starts an update check on a thread of its own unless one is in flight.
void begin_check(bool user_initiated);

}  // namespace sonvik::updater

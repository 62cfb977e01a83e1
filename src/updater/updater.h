#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/locked.h"

namespace sonvik::updater {

// What the updater is doing, as the tray and the windows show it.
struct UpdateStatus {
    enum class Kind : uint8_t {
        Unavailable,
        Idle,
        Checking,
        Available,
        Downloading,
        UpToDate,
        Installing,
        Failed,
    };
    Kind kind = Kind::Idle;
    std::string message;                 // Unavailable, Failed
    std::optional<std::string> version;  // Available, Downloading, Installing
    uint16_t percent = 0;                // Downloading

    bool operator==(const UpdateStatus&) const = default;
};

struct UpdateSnapshot {
    std::string current_version;
    std::string feed_url;
    std::optional<std::string> release_notes;
    UpdateStatus status;
    bool auto_check_enabled = true;
};

struct UpdateState {
    std::string feed_url;
    std::optional<std::string> release_notes;
    UpdateStatus status;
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

// A copy of the state for the user interface; reads the auto-check setting from disk.
UpdateSnapshot snapshot();

// Saves updater.auto_check and announces the change with a toast; the save error's text
// on failure.
std::optional<std::string> set_auto_check_enabled(bool enabled);

// Starts an update check on a thread of its own unless one is in flight.
void begin_check(bool user_initiated);

}  // namespace sonvik::updater

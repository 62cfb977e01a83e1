#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/locked.h"
#include "update_framework/update_framework.h"

namespace sonvik::updater {

namespace status {
struct Unavailable {
    std::string message;
    bool operator==(const Unavailable&) const = default;
};
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Checking {
    bool operator==(const Checking&) const = default;
};
struct Available {
    std::string version;
    bool operator==(const Available&) const = default;
};
struct Downloading {
    std::string version;
    std::uint16_t percent = 0;  // 0 to 100
    bool operator==(const Downloading&) const = default;
};
struct UpToDate {
    bool operator==(const UpToDate&) const = default;
};
struct Installing {
    std::optional<std::string> version;
    bool operator==(const Installing&) const = default;
};
struct Failed {
    std::string message;  // for the user
    bool operator==(const Failed&) const = default;
};
}  // namespace status

// The variant's index is the status index the windows switch on.
using UpdateStatus =
    std::variant<status::Unavailable, status::Idle, status::Checking, status::Available,
                 status::Downloading, status::UpToDate, status::Installing, status::Failed>;

// Checking, downloading or installing.
bool is_busy(const UpdateStatus& status);

struct UpdateState {
    std::string feed_url;
    // Requests for the main loop, oldest first: a text becomes a toast, none opens the
    // update window.
    std::deque<std::optional<std::string>> ui_requests{};
    std::optional<std::string> pending_version{};
    std::optional<std::string> release_notes{};
    UpdateStatus status = status::Idle{};
    bool in_flight = false;
    bool show_result = false;
    // Raised when the tray and the windows must show a change; the main loop reads and clears it.
    bool dirty = false;
    std::optional<bool> user_initiated{};
};

extern core::Locked<UpdateState> UPDATE_STATE;

// The feed address this build checks, and the version it runs.
extern const char* const UPDATE_FEED_URL;
extern const char* const CURRENT_VERSION;

struct UpdateSnapshot {
    std::string current_version;
    std::string feed_url;
    std::optional<std::string> release_notes;
    UpdateStatus status;
    bool auto_check_enabled = true;
};

// The first call in main(); may end the process while an update is being switched in.
void run_startup_hooks();
// Stores the feed address and an idle status.
void init();
// Starts a check on a thread of its own, or makes the running one the user's.
void begin_check(bool user_initiated);
// Downloads and installs the release found; a successful install ends the process.
void begin_install_update();
// Saves updater.auto_check and queues the toast that says so.
core::Status set_auto_check_enabled(bool enabled);
UpdateSnapshot snapshot();

// Records a failure the user must see, ending whatever check was running.
void set_error(const std::string& message);
// With the lock held: back to Idle without refreshing the user interface.
void reset_to_idle_silently(UpdateState& state);

using ManagerFactory = std::function<core::Result<std::unique_ptr<update_framework::UpdateManager>>(
    const std::string& feed_url)>;
// The self-update layer's manager for the feed.
core::Result<std::unique_ptr<update_framework::UpdateManager>> new_update_manager(
    const std::string& feed_url);
// Replaces the layer for the threads started from now on (tests, the update test program);
// an empty factory puts the layer back.
void set_manager_factory(ManagerFactory factory);

}  // namespace sonvik::updater

#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "asr/asr_backend.h"
#include "core/locked.h"
#include "model_manager/catalog.h"
#include "model_manager/local_store.h"

namespace sonvik::model_manager {

// An item of the model manager's queue for the main loop.
struct Notification {
    std::string text;

    bool operator==(const Notification&) const = default;
};
struct ReloadMarker {
    bool operator==(const ReloadMarker&) const = default;
};
using ModelManagerEvent = std::variant<Notification, ReloadMarker>;

namespace status {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct FetchingCatalog {
    bool operator==(const FetchingCatalog&) const = default;
};
struct Ready {
    bool operator==(const Ready&) const = default;
};
struct Downloading {
    uint64_t downloaded_bytes = 0;
    uint64_t total_bytes = 0;

    bool operator==(const Downloading&) const = default;
};
struct Verifying {
    bool operator==(const Verifying&) const = default;
};
struct Activating {
    bool operator==(const Activating&) const = default;
};
struct Failed {
    std::string text;  // the message for the user

    bool operator==(const Failed&) const = default;
};
}  // namespace status

using ModelDownloadStatus =
    std::variant<status::Idle, status::FetchingCatalog, status::Ready, status::Downloading,
                 status::Verifying, status::Activating, status::Failed>;

// Fetching, downloading, verifying or activating: model work is running.
bool is_busy(const ModelDownloadStatus& status);

struct ModelManagerState {
    // The last catalog fetched during this run.
    std::optional<ModelCatalog> catalog;
    // The installed model.
    std::optional<LocalModelState> local_state;
    ModelDownloadStatus status = status::Idle{};
    std::deque<ModelManagerEvent> events;
    // Raised on every status change; the main loop reads and clears it.
    bool changed = false;
};
using ModelState = ModelManagerState;

extern core::Locked<ModelManagerState> MODEL_STATE;

// A copy of the record for the windows, sharing nothing with it.
struct ModelManagerSnapshot {
    std::optional<ModelCatalog> catalog;
    // The first catalog entry whose id is the catalog's default_model_id.
    std::optional<RemoteModelSpec> default_model;
    std::optional<LocalModelState> local_state;
    ModelDownloadStatus status;
};

void update_status(ModelDownloadStatus status);
ModelManagerSnapshot snapshot();

// The steps taken under the lock before a worker starts. True when the caller is to start
// the worker: the status then reads FetchingCatalog. Testing and moving in one hold of the
// lock means that of two racing calls only one gets true.
bool begin_default_model_install();
bool begin_catalog_sync();

// What the install thread does with the install's result: the failed status and its toast,
// or the new catalog and model with the reload marker and then the ready toast, in one hold
// of the lock.
void record_install_outcome(core::Result<std::pair<ModelCatalog, LocalModelState>> outcome);

// What the catalog sync thread does with the fetch's result: a failure is logged and keeps
// the catalog held before; either way the status returns to Ready or Idle.
void record_catalog_sync_outcome(core::Result<ModelCatalog> fetched);

// Validates the installed speech model at start-up and publishes it (or none). A stop
// requested meanwhile (the quit) ends the check early: then nothing on disk is changed or
// published, and the result is false.
bool init(std::stop_token stop = {});
// Whether there is anything on disk for init() to check (a state file or the folder of an
// older version): without it, init() finds no model at once.
bool has_model_to_check();

// The installed model's folder, or none.
std::optional<std::filesystem::path> active_model_dir();

// The installed model loaded as a speech backend, or none.
std::shared_ptr<asr::AsrBackend> load_active_backend();
// The same without a word in the log; the error says why there is none.
core::Result<std::shared_ptr<asr::AsrBackend>> build_active_backend();

// Reports an installed model as ready, or starts installing the default model.
void ensure_default_model();

// Refreshes the catalog in the background when a model is installed.
void sync_catalog();

}  // namespace sonvik::model_manager

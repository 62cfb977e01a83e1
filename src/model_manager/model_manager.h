#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "asr/asr_backend.h"
#include "core/locked.h"

namespace sonvik::model_manager {

// An item of the model manager's queue for the main loop.
struct Notification {
    std::string text;
};
struct ReloadMarker {};
using ModelManagerEvent = std::variant<Notification, ReloadMarker>;

struct ModelState {
    std::deque<ModelManagerEvent> events;
    // Raised on every status change; the main loop reads and clears it.
    bool changed = false;
};

extern core::Locked<ModelState> MODEL_STATE;

// Validates the installed speech model at start-up and publishes it (or none).
void init();

// The installed model's folder, or none.
std::optional<std::filesystem::path> active_model_dir();

// The installed model loaded as a speech backend, or none.
std::shared_ptr<asr::AsrBackend> load_active_backend();

// Reports an installed model as ready, or starts installing the default model.
void ensure_default_model();

// Refreshes the catalog in the background when a model is installed.
void sync_catalog();

}  // namespace sonvik::model_manager

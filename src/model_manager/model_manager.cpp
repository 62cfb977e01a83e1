#include "model_manager/model_manager.h"

#include "resource_path.h"

namespace sonvik::model_manager {

core::Locked<ModelManagerState> MODEL_STATE;

bool is_busy(const ModelDownloadStatus& status) {
    return std::holds_alternative<status::FetchingCatalog>(status) ||
           std::holds_alternative<status::Downloading>(status) ||
           std::holds_alternative<status::Verifying>(status) ||
           std::holds_alternative<status::Activating>(status);
}

void update_status(ModelDownloadStatus status) {
    MODEL_STATE.with([&](ModelManagerState& s) {
        s.status = std::move(status);
        s.changed = true;
    });
}

ModelManagerSnapshot snapshot() {
    return MODEL_STATE.with([](const ModelManagerState& s) {
        ModelManagerSnapshot snap{s.catalog, std::nullopt, s.local_state, s.status};
        if (s.catalog) {
            for (const RemoteModelSpec& model : s.catalog->models) {
                if (model.id == s.catalog->default_model_id) {
                    snap.default_model = model;
                    break;
                }
            }
        }
        return snap;
    });
}

// Start-up validation of the installed model is not built yet: no model counts as installed.
void init() {}

std::optional<std::filesystem::path> active_model_dir() {
    std::optional<LocalModelState> state =
        MODEL_STATE.with([](const ModelManagerState& s) { return s.local_state; });
    if (!state)
        return std::nullopt;
    // A record that points outside the store is never handed out as the model folder.
    if (!check_active_dir(state->active_dir))
        return std::nullopt;
    return resource_path::app_data_dir() / state->active_dir;
}

std::shared_ptr<asr::AsrBackend> load_active_backend() {
    return nullptr;
}

void ensure_default_model() {
    // Without the download machinery there is no install to start; leaving the status alone
    // keeps it from reading busy with no worker behind it.
    MODEL_STATE.with([](ModelManagerState& s) {
        if (!s.local_state)
            return;
        s.status = status::Ready{};
        s.changed = true;
    });
}

// The catalog fetch is not built yet, so there is nothing to refresh.
void sync_catalog() {}

}  // namespace sonvik::model_manager

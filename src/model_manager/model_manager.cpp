/*
 * Keeps the one model record that threads share behind a lock, and moves it through an install or
 * a catalog sync. A begin step tests and claims the status under the lock, a detached thread does
 * the slow work without it, and a record step publishes the result in one hold. The begin step
 * must come first: its busy status is what turns a second worker away. Readers work on copies, so
 * a backend is loaded while the lock is free.
 */
#include "model_manager/model_manager.h"

#include "core/process_state.h"
#include "core/spawn.h"
#include "logger.h"
#include "model_manager/activation.h"
#include "model_manager/catalog_fetch.h"
#include "model_manager/download.h"
#include "model_manager/install_errors.h"
#include "resource_path.h"

namespace sonvik::model_manager {

core::Locked<ModelManagerState> MODEL_STATE;

namespace {

const logger::Target LOG{"sonvik::model_manager"};

// The constant exists for its initialiser, which registers the reset during static initialisation.
// A reset puts back a default record: Idle, no catalog, no model and an empty event queue.
const bool RESETS = core::register_reset(
    [] { MODEL_STATE.with([](ModelManagerState& s) { s = ModelManagerState{}; }); });

}  // namespace

// Idle, Ready and Failed count as free, so an install that failed can be started again.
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
        // Without a catalog, or when its default id matches no entry, default_model stays empty.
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

bool begin_default_model_install() {
    return MODEL_STATE.with([](ModelManagerState& s) {
        // An installed model settles the call without a worker, and an earlier Failed status gives
        // way to Ready.
        if (s.local_state) {
            s.status = status::Ready{};
            s.changed = true;
            return false;
        }
        if (is_busy(s.status))
            return false;
        s.status = status::FetchingCatalog{};
        s.changed = true;
        return true;
    });
}

bool begin_catalog_sync() {
    return MODEL_STATE.with([](ModelManagerState& s) {
        // A sync only refreshes the catalog beside an installed model; without one, the install
        // brings its own catalog along.
        if (is_busy(s.status) || !s.local_state)
            return false;
        s.status = status::FetchingCatalog{};
        s.changed = true;
        return true;
    });
}

void record_install_outcome(core::Result<std::pair<ModelCatalog, LocalModelState>> outcome) {
    if (!outcome) {
        // The log gets the whole error chain, the user the friendly text. Both are prepared before
        // the lock is taken.
        LOG.error("模型下载失败: {}", outcome.error().chain());
        std::string message = friendly_model_error_message(outcome.error());
        MODEL_STATE.with([&](ModelManagerState& s) {
            // Copied here and moved on the next line; in the other order the status would be left
            // with an emptied string.
            s.status = status::Failed{message};
            s.events.push_back(Notification{std::move(message)});
            s.changed = true;
        });
        return;
    }
    // These names refer into `outcome`, so the moves under the lock empty it. The ready text reads
    // local_state and is therefore built before them.
    auto& [catalog, local_state] = *outcome;
    std::string ready =
        fmt::format("语音模型已就绪：{} {}", local_state.display_name, local_state.version);
    MODEL_STATE.with([&](ModelManagerState& s) {
        s.catalog = std::move(catalog);
        s.local_state = std::move(local_state);
        s.status = status::Ready{};
        // The main loop loads the model on a worker and holds the events after the marker
        // until it is in place: "ready" is said when it is.
        s.events.push_back(ReloadMarker{});
        s.events.push_back(Notification{std::move(ready)});
        s.changed = true;
    });
}

void record_catalog_sync_outcome(core::Result<ModelCatalog> fetched) {
    if (!fetched)
        LOG.warn("后台同步模型 catalog 失败: {}", fetched.error());
    MODEL_STATE.with([&](ModelManagerState& s) {
        if (fetched)
            s.catalog = std::move(*fetched);
        // A failed sync does not become Failed, since the model already installed is untouched by
        // it.
        s.status = s.local_state ? ModelDownloadStatus(status::Ready{})
                                 : ModelDownloadStatus(status::Idle{});
        s.changed = true;
    });
}

std::optional<std::filesystem::path> active_model_dir() {
    std::optional<LocalModelState> state =
        MODEL_STATE.with([](const ModelManagerState& s) { return s.local_state; });
    if (!state)
        return std::nullopt;
    // A record that points outside the store is never handed out as the model folder.
    if (!check_active_dir(state->active_dir))
        return std::nullopt;
    // The check above also matters for this join: an absolute right-hand path would replace the
    // data directory instead of extending it.
    return resource_path::app_data_dir() / state->active_dir;
}

core::Result<std::shared_ptr<asr::AsrBackend>> build_active_backend() {
    // The record is copied out so that the lock is released before the build; other threads need
    // not wait for a model to load.
    std::optional<LocalModelState> state =
        MODEL_STATE.with([](const ModelManagerState& s) { return s.local_state; });
    if (!state)
        return core::fail("未安装语音模型");
    auto backend = build_backend_from_state(*state);
    if (!backend)
        return core::failed(backend);
    return std::shared_ptr<asr::AsrBackend>(std::move(*backend));
}

// Null stands both for no installed model and for a failed load; only the failure is logged as an
// error.
std::shared_ptr<asr::AsrBackend> load_active_backend() {
    std::optional<LocalModelState> state =
        MODEL_STATE.with([](const ModelManagerState& s) { return s.local_state; });
    if (!state)
        return nullptr;
    auto backend = build_backend_from_state(*state);
    if (!backend) {
        LOG.error("加载已激活模型失败: {}", backend.error());
        return nullptr;
    }
    LOG.info("ASR 模型已加载: {} {}", state->display_name, state->version);
    return std::move(*backend);
}

void ensure_default_model() {
    if (!begin_default_model_install())
        return;
    // Recording the outcome is what ends the busy status. A worker that returned without it would
    // keep later installs and syncs from starting.
    core::spawn_detached("model-install", [] { record_install_outcome(install_default_model()); });
}

void sync_catalog() {
    if (!begin_catalog_sync())
        return;
    core::spawn_detached("model-catalog-sync",
                         [] { record_catalog_sync_outcome(fetch_catalog()); });
}

}  // namespace sonvik::model_manager

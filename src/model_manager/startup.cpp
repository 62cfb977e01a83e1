#include "model_manager/startup.h"

#include <system_error>

#include "core/text.h"
#include "logger.h"
#include "model_manager/activation.h"
#include "model_manager/file_hash.h"
#include "model_manager/model_manager.h"
#include "resource_path.h"

namespace sonvik::model_manager {

namespace fs = std::filesystem;

namespace {

const logger::Target LOG{"sonvik::model_manager"};

constexpr const char* LEGACY_DIR = "models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";
constexpr const char* LEGACY_NAME = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";

core::Status create_store_dirs() {
    std::error_code ec;
    ec = resource_path::create_private_dirs(models_root());
    if (ec)
        return core::fail(
            core::Error(ec.message())
                .context(fmt::format("创建模型根目录失败: {}", models_root().string())));
    ec = resource_path::create_private_dirs(staging_root());
    if (ec)
        return core::fail(
            core::Error(ec.message())
                .context(fmt::format("创建模型 staging 根目录失败: {}", staging_root().string())));
    return {};
}

// The state file's text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_state_text() {
    auto text = read_store_file(state_file_path());
    if (!text || !text::is_valid_utf8(*text))
        return std::nullopt;
    return text;
}

void remove_state_file() {
    std::error_code ignored;
    fs::remove(state_file_path(), ignored);
}

struct Found {
    std::optional<LocalModelState> state;
    // The check was stopped before it could judge: nothing found is held against the files.
    bool stopped = false;
};

// The state found on disk, from the state file or else from the legacy folder.
Found find_installed_state(std::stop_token stop) {
    if (auto text = read_state_text()) {
        auto parsed = parse_local_state(*text);
        if (!parsed) {
            LOG.warn("模型状态文件解析失败，忽略旧状态: {}", parsed.error().chain());
            remove_state_file();
        } else {
            Validation checked = validate_local_state(*parsed, stop);
            if (checked.valid)
                return {std::move(checked.valid)};
            if (stop.stop_requested())
                return {std::nullopt, true};
            // The files are those the state passed with; only its load could not be tried
            // again. Nothing is held against the model.
            if (checked.not_run) {
                LOG.warn("模型检查程序无法运行，沿用文件校验一致的已安装模型: {}",
                         checked.not_run->chain());
                return {std::move(*parsed)};
            }
            LOG.warn("本地模型状态无效，忽略并等待重新下载");
            remove_state_file();
        }
    }
    auto migrated = migrate_legacy_model(stop);
    if (stop.stop_requested())
        return {std::nullopt, true};
    if (!migrated) {
        LOG.warn("迁移旧模型失败: {}", migrated.error());
        return {};
    }
    return {std::move(*migrated)};
}

}  // namespace

Validation validate_local_state(const LocalModelState& state, std::stop_token stop) {
    // Checked before anything is looked up: an absolute active_dir would replace the data
    // directory in the join below and point the loader at files the store does not own.
    if (!check_active_dir(state.active_dir))
        return {};
    const fs::path dir = resource_path::app_data_dir() / fs::path(state.active_dir);
    if (!exists_at(dir))
        return {};
    for (const RemoteModelFile& file : state.files) {
        auto full = resolve_model_relative_path(dir, file.path);
        if (!full)
            return {};
        std::error_code ec;
        const uint64_t size = fs::file_size(*full, ec);
        if (ec || size != file.size_bytes)
            return {};
        auto digest = hash_file(*full, stop);
        if (!digest || *digest != text::ascii_lower(file.sha256))
            return {};
    }
    if (auto loaded = test_load_model(state, stop); !loaded) {
        Validation checked;
        if (loaded.error().kind() == core::ErrorKind::NotRun && !stop.stop_requested())
            checked.not_run = std::move(loaded.error());
        return checked;
    }
    return {state, std::nullopt};
}

core::Result<std::optional<LocalModelState>> migrate_legacy_model(std::stop_token stop) {
    const fs::path folder = resource_path::app_data_dir() / LEGACY_DIR;
    if (!exists_at(folder))
        return std::nullopt;
    std::string model_name;
    if (exists_at(folder / "model.int8.onnx"))
        model_name = "model.int8.onnx";
    else if (exists_at(folder / "model.onnx"))
        model_name = "model.onnx";
    else
        return std::nullopt;
    if (!exists_at(folder / "tokens.txt"))
        return std::nullopt;

    auto model_file = file_spec_from_local_path(folder / model_name, LEGACY_DIR, stop);
    if (!model_file)
        return core::failed(model_file);
    auto tokens_file = file_spec_from_local_path(folder / "tokens.txt", LEGACY_DIR, stop);
    if (!tokens_file)
        return core::failed(tokens_file);

    LocalModelState state;
    state.catalog_version = std::string("legacy-local");
    state.model_id = std::string("legacy-sensevoice");
    state.display_name = std::string("Legacy Local SenseVoice");
    state.family = std::string("sensevoice");
    state.version = std::string(LEGACY_NAME);
    state.active_dir = std::string(LEGACY_DIR);
    state.model_path = model_name;
    state.tokens_path = std::string("tokens.txt");
    state.files = {std::move(*model_file), std::move(*tokens_file)};

    Validation checked = validate_local_state(state, stop);
    if (checked.not_run)
        LOG.warn("模型检查程序无法运行，暂不接管旧版本的模型: {}", checked.not_run->chain());
    std::optional<LocalModelState> valid = std::move(checked.valid);
    if (!valid)
        return std::nullopt;
    if (auto saved = save_local_state(*valid); !saved)
        return core::failed(saved);
    // A folder put in place by hand is used from now on: the user learns that it was found.
    LOG.info("已接管模型文件夹 {}（{}）", folder.string(), model_name);
    return valid;
}

bool has_model_to_check() {
    // An activation cut off by a kill is finished or undone by the check.
    return exists_at(state_file_path()) || exists_at(pending_state_path()) ||
           exists_at(active_backup_root()) || exists_at(resource_path::app_data_dir() / LEGACY_DIR);
}

bool init(std::stop_token stop) {
    if (auto dirs = create_store_dirs(); !dirs)
        LOG.warn("初始化模型目录失败: {}", dirs.error());
    remove_stale_state_temp();
    finish_interrupted_activation();
    auto [installed, stopped] = find_installed_state(stop);
    if (stopped)
        return false;
    MODEL_STATE.with([&](ModelManagerState& s) {
        s.catalog.reset();
        s.status =
            installed ? ModelDownloadStatus(status::Ready{}) : ModelDownloadStatus(status::Idle{});
        s.local_state = std::move(installed);
        s.changed = true;
    });
    return true;
}

}  // namespace sonvik::model_manager

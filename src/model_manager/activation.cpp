#include "model_manager/activation.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include "core/process.h"
#include "core/text.h"
#include "resource_path.h"

namespace sonvik::model_manager {

namespace fs = std::filesystem;

namespace {

// A real model of a few hundred megabytes loads in seconds, ten times that on a busy machine;
// this only catches a hung child. Nobody waits for it to quit: a stop ends the child.
constexpr std::chrono::minutes MODEL_CHECK_TIME_LIMIT{5};

std::mutex check_program_mutex;
std::optional<fs::path> check_program_override;

struct ModelFiles {
    fs::path dir;
    fs::path model;
    fs::path tokens;
};

core::Result<ModelFiles> model_files(const LocalModelState& state) {
    ModelFiles files;
    files.dir = resource_path::app_data_dir() / fs::path(state.active_dir);
    auto model = resolve_model_relative_path(files.dir, state.model_path);
    if (!model)
        return core::failed(model);
    auto tokens = resolve_model_relative_path(files.dir, state.tokens_path);
    if (!tokens)
        return core::failed(tokens);
    files.model = std::move(*model);
    files.tokens = std::move(*tokens);
    return files;
}

// The last non-blank line of the child's error output: the library and the check program
// both put the reason there.
std::string last_line(std::string_view text) {
    text = text::trim(text);
    const size_t newline = text.find_last_of('\n');
    return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

}  // namespace

core::Result<std::shared_ptr<asr::SenseVoiceBackend>> build_backend_from_state(
    const LocalModelState& state) {
    auto files = model_files(state);
    if (!files)
        return core::failed(files);
    return asr::SenseVoiceBackend::from_paths(files->dir, files->model, files->tokens);
}

fs::path model_check_program() {
    {
        std::lock_guard lock(check_program_mutex);
        if (check_program_override)
            return *check_program_override;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path() : self.parent_path()) / "sonvik-model-check";
}

void set_model_check_program(fs::path program) {
    std::lock_guard lock(check_program_mutex);
    check_program_override = std::move(program);
}

core::Status test_load_model(const LocalModelState& state, std::stop_token stop) {
    auto files = model_files(state);
    if (!files)
        return core::failed(files);
    core::ProcessOptions options;
    options.time_limit = MODEL_CHECK_TIME_LIMIT;
    options.stop = std::move(stop);
    auto run = core::run_process({model_check_program().string(), files->dir.string(),
                                  files->model.string(), files->tokens.string()},
                                 options);
    if (!run)
        return core::failed(run, "模型检查程序运行失败");
    if (run->success())
        return {};
    std::string reason = last_line(run->stderr_text);
    if (reason.empty())
        reason = run->exit_code ? fmt::format("exit code {}", *run->exit_code)
                                : fmt::format("signal {}", run->signal);
    return std::unexpected(core::Error(reason).context("模型测试加载失败"));
}

void rollback_active_model(const fs::path& active, const fs::path& backup) {
    std::error_code ec;
    if (exists_at(active))
        fs::remove_all(active, ec);
    if (exists_at(backup))
        fs::rename(backup, active, ec);
}

core::Result<LocalModelState> activate_downloaded_model(std::string_view catalog_version,
                                                        const RemoteModelSpec& entry,
                                                        const fs::path& staging_dir) {
    const fs::path active = active_root();
    const fs::path backup = active_backup_root();
    std::error_code ec;

    if (exists_at(backup)) {
        fs::remove_all(backup, ec);
        if (ec)
            return std::unexpected(
                core::Error(ec.message())
                    .context(fmt::format("清理旧模型备份失败: {}", backup.string())));
    }
    if (exists_at(active)) {
        fs::rename(active, backup, ec);
        if (ec)
            return std::unexpected(core::Error(ec.message())
                                       .context(fmt::format("备份当前激活模型失败: {} -> {}",
                                                            active.string(), backup.string())));
    }
    fs::rename(staging_dir, active, ec);
    if (ec) {
        core::Error error = core::Error(ec.message())
                                .context(fmt::format("激活模型失败: {} -> {}", staging_dir.string(),
                                                     active.string()));
        if (exists_at(backup)) {
            std::error_code ignored;
            fs::rename(backup, active, ignored);
        }
        return std::unexpected(std::move(error));
    }

    LocalModelState state;
    state.catalog_version = std::string(catalog_version);
    state.model_id = entry.id;
    state.display_name = entry.display_name;
    state.family = entry.family;
    state.version = entry.version;
    state.active_dir = std::string("models/active");
    state.model_path = entry.entrypoint.model_path;
    state.tokens_path = entry.entrypoint.tokens_path;
    state.files = entry.download.files;

    if (auto loaded = test_load_model(state); !loaded) {
        rollback_active_model(active, backup);
        return core::failed(loaded, "激活后的模型无法加载");
    }
    if (auto saved = save_local_state(state); !saved) {
        rollback_active_model(active, backup);
        return core::failed(saved);
    }
    if (exists_at(backup)) {
        fs::remove_all(backup, ec);
        if (ec)
            return std::unexpected(
                core::Error(ec.message())
                    .context(fmt::format("删除旧模型备份失败: {}", backup.string())));
    }
    return state;
}

}  // namespace sonvik::model_manager

#include "model_manager/activation.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <system_error>

#include "core/atomic_file.h"
#include "core/process.h"
#include "core/process_state.h"
#include "core/text.h"
#include "core/write_gate.h"
#include "model_manager/download.h"
#include "resource_path.h"

namespace sonvik::model_manager {

namespace fs = std::filesystem;

namespace {

// A real model of a few hundred megabytes loads in seconds, ten times that on a busy machine;
// this only catches a hung child. Nobody waits for it to quit: a stop ends the child.
constexpr std::chrono::minutes MODEL_CHECK_TIME_LIMIT{5};

// Exit statuses of the check program that are no verdict on the model (see model_check), and
// the one of a program the loader could not start.
constexpr int CHECK_USAGE = 2;
constexpr int CHECK_ORPHANED = 3;
constexpr int NOT_STARTED = 127;

std::mutex check_program_mutex;
std::optional<fs::path> check_program_override;

std::mutex observer_mutex;
std::function<void(ActivationStep)> observer;

const bool RESETS = core::register_reset([] {
    set_activation_observer(nullptr);
    std::lock_guard lock(check_program_mutex);
    check_program_override.reset();
});

void reached(ActivationStep step) {
    std::function<void(ActivationStep)> notify;
    {
        std::lock_guard lock(observer_mutex);
        notify = observer;
    }
    if (notify)
        notify(step);
}

struct ModelFiles {
    fs::path dir;
    fs::path model;
    fs::path tokens;
};

// The state's files as they lie in `dir`.
core::Result<ModelFiles> model_files_in(const fs::path& dir, const LocalModelState& state) {
    ModelFiles files;
    files.dir = dir;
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

core::Result<ModelFiles> model_files(const LocalModelState& state) {
    return model_files_in(resource_path::app_data_dir() / fs::path(state.active_dir), state);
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

namespace {

core::Status test_load_files(const ModelFiles& files, std::stop_token stop) {
    core::ProcessOptions options;
    options.time_limit = MODEL_CHECK_TIME_LIMIT;
    options.stop = std::move(stop);
    // The check ends with the program: nobody is left to wait for its verdict.
    // Loading the model faults in its weights page by page, tens of thousands of them, each
    // a trap that a virtual machine makes costly; glibc's malloc asks for transparent huge
    // pages once this tunable is set, which it reads only as a process starts. The check is a
    // process of its own, started for this alone. No other tunable of ours reaches it.
    options.environment = {{"SONVIK_MODEL_CHECK_PARENT", std::to_string(::getpid())},
                           {"GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"}};
    auto run = core::run_process({model_check_program().string(), files.dir.string(),
                                  files.model.string(), files.tokens.string()},
                                 options);
    if (!run) {
        run.error().kind(core::ErrorKind::NotRun);
        return core::failed(run, "模型检查程序运行失败");
    }
    if (run->success())
        return {};
    // The check program's own refusals (arguments it does not take, a parent already gone)
    // and a program the loader could not start say nothing about the model either.
    if (run->exit_code && (*run->exit_code == CHECK_USAGE || *run->exit_code == CHECK_ORPHANED ||
                           *run->exit_code == NOT_STARTED))
        return core::fail(core::Error(fmt::format("exit code {}", *run->exit_code))
                              .context("模型检查程序运行失败")
                              .kind(core::ErrorKind::NotRun));
    std::string reason = last_line(run->stderr_text);
    if (reason.empty())
        reason = run->exit_code ? fmt::format("exit code {}", *run->exit_code)
                                : fmt::format("signal {}", run->signal);
    return core::fail(core::Error(reason).context("模型测试加载失败"));
}

}  // namespace

core::Status test_load_model(const LocalModelState& state, std::stop_token stop) {
    auto files = model_files(state);
    if (!files)
        return core::failed(files);
    return test_load_files(*files, std::move(stop));
}

fs::path pending_state_path() {
    return models_root() / "state.pending.json";
}

void set_activation_observer(std::function<void(ActivationStep)> notify) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(notify);
}

void rollback_active_model(const fs::path& active, const fs::path& backup) {
    std::error_code ec;
    if (exists_at(active))
        fs::remove_all(active, ec);
    if (exists_at(backup))
        fs::rename(backup, active, ec);
}

namespace {

// The previous model back in place when an activation moved it aside and went no further.
void bring_back_backup() {
    std::error_code ignored;
    if (!exists_at(active_root()) && exists_at(active_backup_root()))
        fs::rename(active_backup_root(), active_root(), ignored);
}

}  // namespace

void finish_interrupted_activation() {
    const fs::path pending = pending_state_path();
    core::remove_stale_temp_files(pending);
    std::error_code ignored;
    std::optional<LocalModelState> next;
    if (auto text = read_store_file(pending))
        if (auto parsed = parse_local_state(*text))
            next = std::move(*parsed);
    auto holds_files = [](const LocalModelState& state) {
        for (const RemoteModelFile& file : state.files) {
            auto full = resolve_model_relative_path(active_root(), file.path);
            std::error_code ec;
            if (!full || fs::file_size(*full, ec) != file.size_bytes || ec)
                return false;
        }
        return true;
    };
    // While the download is still staged it was never moved in, and the previous model (moved
    // aside or not) is the installed one.
    const bool moved_in =
        next && exists_at(active_root()) &&
        !exists_at(staging_root() / staging_dir_name(next->model_id, next->version)) &&
        holds_files(*next);
    if (!moved_in) {
        bring_back_backup();
        fs::remove(pending, ignored);
        return;
    }
    core::WritePass pass;
    if (::rename(pending.c_str(), state_file_path().c_str()) != 0)
        return;
    fs::remove_all(active_backup_root(), ignored);
}

core::Result<LocalModelState> activate_downloaded_model(std::string_view catalog_version,
                                                        const RemoteModelSpec& entry,
                                                        const fs::path& staging_dir) {
    const fs::path active = active_root();
    const fs::path backup = active_backup_root();
    const fs::path pending = pending_state_path();
    std::error_code ec;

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

    // Proven where it lies, before anything moves: a kill during the seconds a real model
    // takes to load leaves the store as it was, with the download staged.
    reached(ActivationStep::TestLoad);
    auto files = model_files_in(staging_dir, state);
    core::Status loaded = files ? test_load_files(*files, {}) : core::Status(core::failed(files));
    if (!loaded) {
        if (loaded.error().kind() == core::ErrorKind::NotRun)
            return core::failed(loaded, "无法检查下载的模型，已保留下载的文件");
        fs::remove_all(staging_dir, ec);
        loaded.error().kind(core::ErrorKind::Unusable);
        return core::failed(loaded, "激活后的模型无法加载");
    }

    reached(ActivationStep::RemoveStaleBackup);
    if (exists_at(backup)) {
        fs::remove_all(backup, ec);
        if (ec)
            return core::fail(core::Error(ec.message())
                                  .context(fmt::format("清理旧模型备份失败: {}", backup.string())));
    }
    // What a kill from here on leaves is finished or undone at the next start by this record.
    reached(ActivationStep::RecordPending);
    {
        core::WritePass pass;
        if (auto recorded = core::replace_file(pending, serialize_local_state(state), 0600);
            !recorded) {
            recorded.error().kind(core::ErrorKind::Unwritable);
            return core::failed(recorded,
                                fmt::format("写入模型状态文件失败: {}", pending.string()));
        }
    }
    auto drop_pending = [&] {
        std::error_code ignored;
        fs::remove(pending, ignored);
    };
    reached(ActivationStep::MoveCurrentAside);
    if (exists_at(active)) {
        fs::rename(active, backup, ec);
        if (ec) {
            drop_pending();
            return core::fail(core::Error(ec.message())
                                  .context(fmt::format("备份当前激活模型失败: {} -> {}",
                                                       active.string(), backup.string())));
        }
    }
    reached(ActivationStep::MoveNewIn);
    fs::rename(staging_dir, active, ec);
    if (ec) {
        core::Error error = core::Error(ec.message())
                                .context(fmt::format("激活模型失败: {} -> {}", staging_dir.string(),
                                                     active.string()));
        bring_back_backup();
        drop_pending();
        return core::fail(std::move(error));
    }
    reached(ActivationStep::Commit);
    {
        core::WritePass pass;
        if (::rename(pending.c_str(), state_file_path().c_str()) != 0) {
            core::Error error =
                core::os_error("cannot rename the recorded state")
                    .context(fmt::format("写入模型状态文件失败: {}", state_file_path().string()))
                    .kind(core::ErrorKind::Unwritable);
            // The download goes back to where it waits for the next try.
            std::error_code ignored;
            fs::rename(active, staging_dir, ignored);
            if (ignored)
                rollback_active_model(active, backup);
            else
                bring_back_backup();
            drop_pending();
            return core::fail(std::move(error));
        }
    }
    reached(ActivationStep::RemoveBackup);
    if (exists_at(backup)) {
        fs::remove_all(backup, ec);
        if (ec)
            return core::fail(core::Error(ec.message())
                                  .context(fmt::format("删除旧模型备份失败: {}", backup.string())));
    }
    return state;
}

}  // namespace sonvik::model_manager

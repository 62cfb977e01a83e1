/*
 * Checks that a staged model download replaces the active model completely or leaves the previous
 * one as it was. The fixture lays out a download in the staging area and, where a test needs it,
 * an older model with its state file; the test then runs the activation and looks at the folders,
 * the state file and the error. The load check runs in a separate program, which several tests
 * replace with small shell scripts to choose its outcome. The last test kills a process in the
 * middle of that check and watches the check's own process through /proc.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model_manager/activation.h"
#include "model_manager/install_errors.h"
#include "model_manager/local_store.h"
#include "model_manager/model_manager.h"
#include "support/disk_full.h"
#include "support/test_home.h"
#include "support/threads.h"
#include "support/wait.h"
#include "unit/model_test_support.h"

using namespace sonvik;
using namespace sonvik::model_manager;
namespace fs = std::filesystem;

namespace {

class ModelActivation : public testing::Test {
protected:
    void SetUp() override {
        // The activation runs this program to test-load a model, so it has to be set before a test
        // activates anything; tests that need another outcome set their own afterwards.
        test::use_model_check_program();
        auto handle = logger::init();
        ASSERT_TRUE(handle);
        log_handle.emplace(std::move(*handle));
    }

    // A finished download of `model` in the staging area.
    fs::path staged(const fs::path& model) {
        // The folder name is the entry's id and version joined by a dash, the name an install
        // gives its staging folder.
        const fs::path dir = staging_root() / "tiny-1";
        test::copy_model(model, dir);
        return dir;
    }

    RemoteModelSpec entry_of(const fs::path& model) {
        // The records are taken from the same folder that staged() copies, so the entry describes
        // an unchanged download exactly.
        return test::catalog_entry("tiny", "http://h/", test::model_records(model));
    }

    // The tiny model in models/active, and the state that names it there.
    LocalModelState active_tiny_model() {
        test::copy_model(test::TINY_MODEL, active_root());
        LocalModelState state;
        state.active_dir = "models/active";
        state.model_path = "model.onnx";
        state.tokens_path = "tokens.txt";
        return state;
    }

    // What was active before: the previous model's files and its state file.
    void install_previous(const fs::path& model) {
        test::copy_model(model, active_root());
        // The marker belongs to no model, so it tells the old folder from the new one even when
        // both hold the same model files.
        test::write_file(active_root() / "previous-marker", "old");
        LocalModelState previous;
        previous.catalog_version = "old";
        previous.active_dir = "models/active";
        previous.model_path = "model.onnx";
        previous.tokens_path = "tokens.txt";
        ASSERT_TRUE(save_local_state(previous));
        // Kept as text, so a rollback is held to the same bytes in the state file and not merely
        // to equal fields.
        previous_state_text = test::read_file(state_file_path());
    }

    void expect_previous_restored() {
        // Needs install_previous() to have run first, since it provides both the marker and the
        // text compared here. A backup folder still present would mean the old model was copied
        // back, or not moved back at all.
        EXPECT_EQ(test::read_file(active_root() / "previous-marker"), "old");
        EXPECT_FALSE(fs::exists(active_backup_root()));
        EXPECT_EQ(test::read_file(state_file_path()), previous_state_text);
    }

    std::string previous_state_text;
    // Keeps the logger's handle for the length of the test. It is optional because the handle
    // exists only once SetUp has started the logger.
    std::optional<logger::Handle> log_handle;
};

}  // namespace

TEST_F(ModelActivation, FirstInstallLeavesActiveStateAndNoBackup) {
    // A backup left over from an interrupted run goes first.
    test::write_file(active_backup_root() / "stale", "x");
    auto state =
        activate_downloaded_model("cat-7", entry_of(test::TINY_MODEL), staged(test::TINY_MODEL));
    ASSERT_TRUE(state) << state.error().chain();
    EXPECT_EQ(state->catalog_version, "cat-7");
    EXPECT_EQ(state->model_id, "tiny");
    EXPECT_EQ(state->active_dir, "models/active");
    // The state carries the file records of the catalog entry, so the installed files can later be
    // checked without a catalog.
    EXPECT_EQ(state->files, test::model_records(test::TINY_MODEL));
    EXPECT_TRUE(fs::exists(active_root() / "model.onnx"));
    EXPECT_FALSE(fs::exists(active_backup_root()));
    EXPECT_FALSE(fs::exists(staging_root() / "tiny-1"));
    // The state returned and the state on disk must agree, as the next start has only the file to
    // go by.
    EXPECT_EQ(*parse_local_state(test::read_file(state_file_path())), *state);
}

TEST_F(ModelActivation, ReplacesThePreviousModel) {
    install_previous(test::TINY_MODEL);
    auto state =
        activate_downloaded_model("cat-8", entry_of(test::TINY_MODEL), staged(test::TINY_MODEL));
    ASSERT_TRUE(state) << state.error().chain();
    // With the marker gone, the folder was exchanged as a whole and the new files were not copied
    // over the old ones.
    EXPECT_FALSE(fs::exists(active_root() / "previous-marker"));
    EXPECT_FALSE(fs::exists(active_backup_root()));
    EXPECT_EQ(parse_local_state(test::read_file(state_file_path()))->catalog_version, "cat-8");
}

TEST_F(ModelActivation, ModelThatEndsTheLoaderIsRolledBackWithoutTakingUsDown) {
    // The previous model is itself broken: it must still come back as it was.
    install_previous(test::BAD_METADATA_MODEL);
    const std::string previous_model = test::read_file(active_root() / "model.onnx");
    const fs::path staging = staged(test::BAD_METADATA_MODEL);
    auto state = activate_downloaded_model("cat-8", entry_of(test::BAD_METADATA_MODEL), staging);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().top(), "激活后的模型无法加载");
    // The top message names the step that failed; the loader's own failure sits deeper in the
    // chain, so the whole chain is searched.
    EXPECT_NE(state.error().chain().find("模型测试加载失败"), std::string::npos);
    expect_previous_restored();
    EXPECT_EQ(test::read_file(active_root() / "model.onnx"), previous_model);
    // A model that was checked and failed is thrown away, unlike a download whose check could not
    // run, which stays staged.
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ModelActivation, GarbageModelOnAFirstInstallLeavesNothingActive) {
    const fs::path staging = staged(test::TINY_MODEL);
    // Only the staged copy changes, and the entry still records the real model. The error expected
    // below is a failed load, so here it is the test load that turns the file down.
    test::write_file(staging / "model.onnx", "this is not an onnx file");
    RemoteModelSpec entry = entry_of(test::TINY_MODEL);
    auto state = activate_downloaded_model("cat-8", entry, staging);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().top(), "激活后的模型无法加载");
    EXPECT_EQ(friendly_model_error_message(state.error()), "模型初始化失败，请重试。");
    // With no earlier model to go back to, a rollback means no active folder and no state file at
    // all.
    EXPECT_FALSE(fs::exists(active_root()));
    EXPECT_FALSE(fs::exists(state_file_path()));
}

TEST_F(ModelActivation, StateFileThatCannotBeWrittenRestoresThePreviousModel) {
    install_previous(test::TINY_MODEL);
    const fs::path staging = staged(test::TINY_MODEL);
    // A disk that is full by the time the state file is written makes the write fail.
    auto state = [&] {
        test::DiskFull full;
        return activate_downloaded_model("cat-8", entry_of(test::TINY_MODEL), staging);
    }();
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().top().starts_with("写入模型状态文件失败: ")) << state.error().top();
    EXPECT_EQ(friendly_model_error_message(state.error()),
              "保存模型文件失败，请检查磁盘空间或目录权限。");
    expect_previous_restored();
}

TEST_F(ModelActivation, StaleBackupThatCannotBeRemovedStopsBeforeAnythingMoves) {
    install_previous(test::TINY_MODEL);
    test::write_file(active_backup_root() / "locked" / "f", "x");
    // Mode 0500 lacks the write bit, and deleting a file needs write permission on its folder, so
    // "f" cannot be removed and neither can the backup around it.
    ASSERT_EQ(::chmod((active_backup_root() / "locked").c_str(), 0500), 0);
    // Root may write whatever the mode says. The cleanup would then succeed and the case could not
    // arise, so the test is skipped.
    if (::access((active_backup_root() / "locked").c_str(), W_OK) == 0)
        GTEST_SKIP() << "running with permissions that ignore the folder's mode";
    const fs::path staging = staged(test::TINY_MODEL);
    // The mode is put back before the first assertion, because a failed ASSERT leaves the test at
    // once and the locked folder would stay behind.
    auto state = activate_downloaded_model("cat-8", entry_of(test::TINY_MODEL), staging);
    ::chmod((active_backup_root() / "locked").c_str(), 0700);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().top(), "清理旧模型备份失败: " + active_backup_root().string());
    // Both folders are untouched: the old model is still active and the download is still complete
    // in staging.
    EXPECT_EQ(test::read_file(active_root() / "previous-marker"), "old");
    EXPECT_TRUE(fs::exists(staging / "model.onnx"));
}

TEST_F(ModelActivation, LoadActiveBackend) {
    // Having no active model is an ordinary state: the result is false and no failure is logged.
    EXPECT_FALSE(load_active_backend());
    EXPECT_EQ(test::log_text().find("加载已激活模型失败"), std::string::npos);

    test::copy_model(test::TINY_MODEL, active_root());
    LocalModelState state;
    state.active_dir = "models/active";
    state.model_path = "model.onnx";
    state.tokens_path = "../tokens.txt";
    // load_active_backend() takes no argument and works from the shared MODEL_STATE, so the state
    // is planted there.
    MODEL_STATE.with([&](auto& s) { s.local_state = state; });
    EXPECT_FALSE(load_active_backend());
    // The state's paths go through the same relative path rules as a catalog's, so a ".." is
    // refused although a file may well exist there.
    EXPECT_NE(test::log_text().find("加载已激活模型失败: 检测到非法模型相对路径: ../tokens.txt"),
              std::string::npos);

    state.tokens_path = "tokens.txt";
    EXPECT_TRUE(test_load_model(state));
    MODEL_STATE.with([&](auto& s) { s.local_state = state; });
    EXPECT_TRUE(load_active_backend());
}

TEST_F(ModelActivation, MissingCheckProgramIsAFailedLoadNotACrash) {
    LocalModelState state = active_tiny_model();
    set_model_check_program(test::home() / "no-such-program");
    auto loaded = test_load_model(state);
    ASSERT_FALSE(loaded);
    // The error's kind is what separates "the check did not happen" from "the model is bad"; the
    // activation keeps or deletes the download accordingly.
    EXPECT_EQ(loaded.error().kind(), core::ErrorKind::NotRun) << "no verdict on the model";

    // A program that the loader cannot start, or that refuses its arguments, has not checked
    // anything either; one that says the model failed has.
    for (const auto& [status, kind] :
         {std::pair{127, core::ErrorKind::NotRun}, std::pair{2, core::ErrorKind::NotRun},
          std::pair{1, core::ErrorKind::Other}}) {
        // Each status gets a script of its own, whose only act is to exit with that status, so the
        // kind of error depends on the exit status alone.
        const fs::path program = test::home() / ("check-" + std::to_string(status));
        test::write_file(program, "#!/bin/sh\nexit " + std::to_string(status) + "\n");
        // Without the execute permission the script could not be started, and the status it exits
        // with would never be seen.
        fs::permissions(program, fs::perms::owner_all);
        set_model_check_program(program);
        loaded = test_load_model(state);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), kind) << status;
    }
}

// The check loads the model with huge pages for its heap, whatever tunables we were given.
TEST_F(ModelActivation, TheCheckRunsWithHugePagesAndNoTunableOfOurs) {
    LocalModelState state = active_tiny_model();
    const fs::path seen = test::home() / "tunables";
    const fs::path program = test::home() / "check-tunables";
    // The script stands in for the check: it writes the variable it was given to a file and exits
    // with 0, so the load counts as passed though no model was read.
    test::write_file(program,
                     "#!/bin/sh\nprintf %s \"$GLIBC_TUNABLES\" >'" + seen.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    set_model_check_program(program);
    test::set_env("GLIBC_TUNABLES", "glibc.malloc.arena_max=1");
    ASSERT_TRUE(test_load_model(state));
    // The whole value is compared: our arena_max setting must be replaced, not added to.
    EXPECT_EQ(test::read_file(seen), "glibc.malloc.hugetlb=1");
}

// A download whose check cannot be run is no bad model: it stays staged, the previous model
// stays active, and the next try activates it where it lies.
TEST_F(ModelActivation, ACheckThatCannotRunKeepsTheDownloadAndThePreviousModel) {
    install_previous(test::TINY_MODEL);
    const fs::path staging = staged(test::TINY_MODEL);
    set_model_check_program(test::home() / "no-such-program");
    auto state = activate_downloaded_model("cat-8", entry_of(test::TINY_MODEL), staging);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().top(), "无法检查下载的模型，已保留下载的文件");
    expect_previous_restored();
    EXPECT_TRUE(fs::exists(staging / "model.onnx"));

    // Only the check program changes between the two tries. The download is not copied again, so
    // the second try works on what the first one left in staging.
    test::use_model_check_program();
    state = activate_downloaded_model("cat-8", entry_of(test::TINY_MODEL), staging);
    ASSERT_TRUE(state) << state.error().chain();
    EXPECT_EQ(parse_local_state(test::read_file(state_file_path()))->catalog_version, "cat-8");
}

namespace {

// The processes whose command line holds `text`, but zombies.
std::vector<pid_t> processes_naming(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the folders of /proc with an all-digit name are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = test::read_file(entry.path() / "cmdline");
        const std::string stat = test::read_file(entry.path() / "stat");
        // The second field of stat is the program's name in parentheses, and the name may itself
        // hold spaces or a ")". The last ")" ends it for certain: in "12 (a) b) Z 1" the state
        // letter stands two characters after that one.
        const size_t state_at = stat.rfind(')');
        const bool zombie = state_at != std::string::npos && state_at + 2 < stat.size() &&
                            stat[state_at + 2] == 'Z';
        if (!zombie && cmdline.find(text) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace

// The program is killed while its check loads a model that takes seconds to load (a tokens
// file of a million lines): the check ends with it.
TEST_F(ModelActivation, TheCheckEndsWithAKilledProgram) {
    test::copy_model(test::TINY_MODEL, active_root());
    {
        // The block closes the stream, which flushes the added lines to disk before the check can
        // open the file.
        std::ofstream tokens(active_root() / "tokens.txt", std::ios::app);
        for (int id = 18; id < 1'000'000; ++id)
            tokens << 't' << id << ' ' << id << '\n';
    }
    LocalModelState state;
    state.active_dir = "models/active";
    state.model_path = "model.onnx";
    state.tokens_path = "tokens.txt";
    // This path stands on the check's command line and is specific to this test's files, so it
    // picks the check out among all processes.
    const std::string tokens = (active_root() / "tokens.txt").string();

    const pid_t program = test::fork_when_others_sleep();
    ASSERT_GE(program, 0);
    // The child does nothing but the load and leaves through _exit, so it neither carries on with
    // the tests nor runs the exit handlers it shares with the parent.
    if (program == 0) {
        (void)test_load_model(state);
        ::_exit(0);
    }
    // The check must be seen running before the kill; otherwise its absence afterwards would prove
    // nothing.
    EXPECT_TRUE(test::wait_until([&] { return !processes_naming(tokens).empty(); }));
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // The check is a grandchild, which waitpid cannot wait for, so its end is found by polling.
    EXPECT_TRUE(test::wait_until([&] { return processes_naming(tokens).empty(); }))
        << "the check outlived the program";
    // If the expectation failed, the leftover check is ended here and does not run on beside the
    // next tests.
    for (pid_t left : processes_naming(tokens))
        ::kill(left, SIGKILL);
}

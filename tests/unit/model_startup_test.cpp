#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model_manager/local_store.h"
#include "model_manager/model_manager.h"
#include "model_manager/startup.h"
#include "resource_path.h"
#include "support/test_home.h"
#include "unit/model_test_support.h"

using namespace sonvik;
using namespace sonvik::model_manager;
namespace fs = std::filesystem;

namespace {

const std::string LEGACY = "models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";

class ModelStartup : public testing::Test {
protected:
    void SetUp() override {
        test::use_model_check_program();
        auto handle = logger::init();
        ASSERT_TRUE(handle);
        log_handle.emplace(std::move(*handle));
    }

    // The tiny model installed in models/active with its state file.
    LocalModelState install(const fs::path& model = test::TINY_MODEL) {
        test::copy_model(model, active_root());
        LocalModelState state;
        state.catalog_version = "cat-7";
        state.model_id = "tiny";
        state.display_name = "Tiny";
        state.family = "sensevoice";
        state.version = "1";
        state.active_dir = "models/active";
        state.model_path = "model.onnx";
        state.tokens_path = "tokens.txt";
        state.files = test::model_records(model);
        EXPECT_TRUE(save_local_state(state));
        return state;
    }

    void expect_outcome(const std::optional<LocalModelState>& installed) {
        MODEL_STATE.with([&](auto& s) {
            EXPECT_EQ(s.local_state, installed);
            EXPECT_FALSE(s.catalog);
            EXPECT_TRUE(s.changed);
            EXPECT_EQ(s.status, installed ? ModelDownloadStatus(status::Ready{})
                                          : ModelDownloadStatus(status::Idle{}));
        });
    }

    std::optional<logger::Handle> log_handle;
};

}  // namespace

TEST_F(ModelStartup, FreshStoreIsCreatedAndIdle) {
    MODEL_STATE.with([](auto& s) { s.catalog = ModelCatalog{}; });
    init();
    EXPECT_TRUE(fs::is_directory(staging_root()));
    expect_outcome(std::nullopt);
    EXPECT_EQ(test::log_text().find("WARN"), std::string::npos);
}

TEST_F(ModelStartup, ValidInstalledModelIsReady) {
    LocalModelState state = install();
    // A save of the state file that a kill cut off before its rename.
    const fs::path stale = models_root() / ".state.json.a1B2c3";
    test::write_file(stale, "{\"catalog_version\": \"cat");
    for (char& c : state.files[0].sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(save_local_state(state));
    init();
    expect_outcome(state);
    EXPECT_EQ(active_model_dir(), resource_path::app_data_dir() / "models/active");
    EXPECT_FALSE(fs::exists(stale));
}

TEST_F(ModelStartup, RejectedStatesAreDeletedAndTheFilesKept) {
    struct Case {
        const char* name;
        std::function<void(LocalModelState&)> spoil;
    };
    const std::vector<Case> cases = {
        {"one byte changed",
         [](LocalModelState&) {
             std::string tokens = test::read_file(active_root() / "tokens.txt");
             tokens[0] = static_cast<char>(tokens[0] ^ 1);
             test::write_file(active_root() / "tokens.txt", tokens);
         }},
        {"wrong size", [](LocalModelState& s) { s.files[1].size_bytes += 1; }},
        {"parent path", [](LocalModelState& s) { s.files[1].path = "../tokens.txt"; }},
        {"missing folder", [](LocalModelState& s) { s.active_dir = "models/elsewhere"; }},
        // Folders outside the store are refused even though the model there is whole.
        {"absolute folder", [](LocalModelState& s) { s.active_dir = active_root().string(); }},
        {"folder leaving the store",
         [](LocalModelState& s) { s.active_dir = "models/active/../active"; }},
        {"tokens file that does not load",
         [](LocalModelState& s) {
             s.files.pop_back();
             s.tokens_path = "missing.txt";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(resource_path::app_data_dir() / "models");
        LocalModelState state = install();
        c.spoil(state);
        ASSERT_TRUE(save_local_state(state));
        init();
        expect_outcome(std::nullopt);
        EXPECT_FALSE(fs::exists(state_file_path()));
        EXPECT_TRUE(fs::exists(active_root() / "model.onnx"));
    }
    EXPECT_EQ(test::count_of(test::log_text(), "本地模型状态无效，忽略并等待重新下载"),
              cases.size());
    EXPECT_EQ(test::log_text().find("模型状态文件解析失败"), std::string::npos);
}

TEST_F(ModelStartup, UnreadableStateFileCountsAsAbsent) {
    // A folder in the state file's place opens but fails on reading.
    fs::create_directories(state_file_path());
    init();
    expect_outcome(std::nullopt);
    EXPECT_TRUE(fs::is_directory(state_file_path()));
    EXPECT_EQ(test::log_text().find("WARN"), std::string::npos);

    // The legacy take-over still runs; its state cannot be written over the folder.
    test::copy_model(test::TINY_MODEL, resource_path::app_data_dir() / LEGACY);
    init();
    expect_outcome(std::nullopt);
    EXPECT_NE(test::log_text().find("迁移旧模型失败: 写入模型状态文件失败"), std::string::npos);
}

TEST_F(ModelStartup, ModelThatEndsTheLoaderIsRejectedNotFatal) {
    install(test::BAD_METADATA_MODEL);
    init();
    expect_outcome(std::nullopt);
    EXPECT_FALSE(fs::exists(state_file_path()));
}

TEST_F(ModelStartup, UnparsableStateFileIsDeleted) {
    test::write_file(state_file_path(), "{}");
    init();
    expect_outcome(std::nullopt);
    EXPECT_FALSE(fs::exists(state_file_path()));
    EXPECT_NE(test::log_text().find("模型状态文件解析失败，忽略旧状态: "), std::string::npos);
}

TEST_F(ModelStartup, LegacyFolderIsTakenOverOnce) {
    const fs::path legacy = resource_path::app_data_dir() / LEGACY;
    test::copy_model(test::TINY_MODEL, legacy);
    fs::copy_file(legacy / "model.onnx", legacy / "model.int8.onnx");
    // A state file that is not UTF-8 is passed over in silence and then overwritten.
    test::write_file(state_file_path(), "\xFF\xFE");
    init();
    auto state = snapshot().local_state;
    ASSERT_TRUE(state);
    EXPECT_EQ(state->model_id, "legacy-sensevoice");
    EXPECT_EQ(state->version, "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17");
    EXPECT_EQ(state->active_dir, LEGACY);
    EXPECT_EQ(state->model_path, "model.int8.onnx");
    ASSERT_EQ(state->files.size(), 2u);
    EXPECT_EQ(state->files[0].path, "model.int8.onnx");
    EXPECT_EQ(state->files[1].path, "tokens.txt");
    EXPECT_EQ(*parse_local_state(test::read_file(state_file_path())), *state);
    EXPECT_EQ(test::log_text().find("WARN"), std::string::npos);
    const std::string taken_over =
        "INFO [sonvik::model_manager] 已接管模型文件夹 " + legacy.string() + "（model.int8.onnx）";
    EXPECT_NE(test::log_text().find(taken_over), std::string::npos) << test::log_text();

    // Next start: the state file names the folder; it is validated, not taken over again.
    fs::remove(legacy / "model.onnx");
    init();
    EXPECT_EQ(snapshot().local_state, state);
    const std::string log = test::log_text();
    EXPECT_EQ(log.find(taken_over), log.rfind(taken_over));
}

TEST_F(ModelStartup, LegacyFolderWithoutTokensOrAWorkingModelIsIgnored) {
    const fs::path legacy = resource_path::app_data_dir() / LEGACY;
    test::write_file(legacy / "model.onnx", "x");
    init();
    expect_outcome(std::nullopt);
    test::copy_model(test::BAD_METADATA_MODEL, legacy);
    init();
    expect_outcome(std::nullopt);
    EXPECT_FALSE(fs::exists(state_file_path()));
    EXPECT_EQ(test::log_text().find("WARN"), std::string::npos);
}

TEST_F(ModelStartup, ValidStateStopsTheMigration) {
    LocalModelState state = install();
    test::copy_model(test::TINY_MODEL, resource_path::app_data_dir() / LEGACY);
    init();
    expect_outcome(state);
}

// A check program that cannot be run says nothing against the model: the state file stays,
// the model whose files match the state it passed with is used, and the log says why. Files
// that no longer match are found out all the same.
TEST_F(ModelStartup, ACheckThatCannotRunKeepsTheStateAndTheModel) {
    LocalModelState state = install();
    set_model_check_program(test::home() / "no-such-program");
    init();
    expect_outcome(state);
    EXPECT_TRUE(fs::exists(state_file_path()));
    EXPECT_NE(test::log_text().find(
                  "模型检查程序无法运行，沿用文件校验一致的已安装模型: 模型检查程序运行失败: "),
              std::string::npos)
        << test::log_text();

    test::write_file(active_root() / "tokens.txt", "changed");
    init();
    expect_outcome(std::nullopt);
    EXPECT_FALSE(fs::exists(state_file_path()));
}

// A quit during the check stops the hashing or the child's test load. What was cut short is
// no verdict on the model: its state file stays, nothing is taken over, nothing is published.
TEST_F(ModelStartup, StoppedCheckLeavesTheStateFileAndPublishesNothing) {
    LocalModelState state = install();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(init(stop.get_token()));
    EXPECT_TRUE(fs::exists(state_file_path()));
    MODEL_STATE.with([](auto& s) {
        EXPECT_FALSE(s.local_state);
        EXPECT_FALSE(s.changed);
    });
    EXPECT_EQ(test::log_text().find("WARN"), std::string::npos);

    // Nor is a legacy folder taken over on the strength of a cut-off check.
    fs::remove(state_file_path());
    test::copy_model(test::TINY_MODEL, resource_path::app_data_dir() / LEGACY);
    EXPECT_FALSE(init(stop.get_token()));
    EXPECT_FALSE(fs::exists(state_file_path()));
    EXPECT_TRUE(init());
    expect_outcome(snapshot().local_state);
    EXPECT_TRUE(fs::exists(state_file_path()));
    EXPECT_NE(state, *snapshot().local_state);
}

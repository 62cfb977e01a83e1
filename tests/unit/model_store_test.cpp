/*
 * Checks how the installed model's record is turned into JSON text, saved under the data directory
 * and read back, and how files are hashed and described for that record. sample() and WRITTEN
 * describe the same record, one as a value and one as exact text, so a change to one needs the
 * same change to the other. The tests work on real files and expect a data directory with no
 * models folder at the start, while the active folder is looked up through MODEL_STATE.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_manager/file_hash.h"
#include "model_manager/local_store.h"
#include "model_manager/model_manager.h"
#include "resource_path.h"
#include "support/disk_full.h"
#include "support/test_home.h"

using namespace sonvik;
using namespace sonvik::model_manager;
namespace fs = std::filesystem;

namespace {

// Only the file list varies. The display name holds quotes and non-ASCII characters, so saving it
// shows that the quotes are escaped and the other characters are written as they are.
LocalModelState sample(std::vector<RemoteModelFile> files) {
    LocalModelState s;
    s.catalog_version = "c1";
    s.model_id = "sense";
    s.display_name = "语音 \"模型\"";
    s.family = "sense-voice";
    s.version = "2";
    s.active_dir = "models/active";
    s.model_path = "model.onnx";
    s.tokens_path = "tokens.txt";
    s.files = std::move(files);
    return s;
}

// Compared byte for byte, so key order, two-space indentation and the lack of a final newline all
// count. The first size is the largest 64-bit unsigned value, which a signed integer or a double
// could not carry through unchanged.
const std::string WRITTEN = R"({
  "catalog_version": "c1",
  "model_id": "sense",
  "display_name": "语音 \"模型\"",
  "family": "sense-voice",
  "version": "2",
  "active_dir": "models/active",
  "model_path": "model.onnx",
  "tokens_path": "tokens.txt",
  "files": [
    {
      "path": "model.onnx",
      "size_bytes": 18446744073709551615,
      "sha256": "ab"
    },
    {
      "path": "tokens.txt",
      "size_bytes": 0,
      "sha256": "cd"
    }
  ]
})";

}  // namespace

TEST(ModelStore, LayoutUnderTheDataDirectory) {
    fs::path data = resource_path::app_data_dir();
    EXPECT_EQ(active_root(), data / "models/active");
    EXPECT_EQ(active_backup_root(), data / "models/active.backup");
    EXPECT_EQ(staging_root(), data / "models/staging");
    EXPECT_EQ(state_file_path(), data / "models/state.json");
}

TEST(ModelStore, SaveWritesTheExactFormatCreatingModelsAndReadsItBack) {
    LocalModelState state =
        sample({{"model.onnx", 18446744073709551615ull, "ab"}, {"tokens.txt", 0, "cd"}});
    // The folder must be absent here, or the test would not show that saving creates it.
    ASSERT_FALSE(fs::exists(resource_path::app_data_dir() / "models"));
    ASSERT_TRUE(save_local_state(state));
    EXPECT_EQ(test::read_file(state_file_path()), WRITTEN);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(models_root()), fs::directory_iterator()), 1);
    auto back = parse_local_state(test::read_file(state_file_path()));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, state);
}

TEST(ModelStore, EmptyFileListIsWrittenOnItsKeyLine) {
    std::string text = serialize_local_state(sample({}));
    // An empty list stays on one line as [], unlike a filled one, which is spread over several
    // lines.
    EXPECT_TRUE(text.ends_with("\"tokens_path\": \"tokens.txt\",\n  \"files\": []\n}")) << text;
}

TEST(ModelStore, ExtraKeysAreReadAndDroppedAtTheNextWrite) {
    std::string text = WRITTEN;
    // Position 1 is just after the opening brace, so the unknown key becomes the first member. Its
    // nested object and array must be skipped whole for the known keys after it to be read.
    text.insert(1, "\n  \"unknown\": {\"a\": [1, 2]},");
    auto state = parse_local_state(text);
    ASSERT_TRUE(state) << state.error().chain();
    ASSERT_TRUE(save_local_state(*state));
    EXPECT_EQ(test::read_file(state_file_path()), WRITTEN);
}

TEST(ModelStore, RefusesBrokenStateFiles) {
    // Changes the first match only. If the pattern is not in WRITTEN, find() gives npos and
    // replace() throws, so a pattern that no longer fits the text stops the test.
    auto replace = [](std::string from, std::string to) {
        std::string text = WRITTEN;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    std::vector<std::string> bad;
    // The quotes are part of the pattern, so "version" does not match inside "catalog_version".
    // Unknown keys are accepted, so it is the missing key that makes each of these texts fail.
    for (std::string key : {"catalog_version", "model_id", "display_name", "family", "version",
                            "active_dir", "model_path", "tokens_path", "files"})
        bad.push_back(replace("\"" + key + "\"", "\"renamed\""));
    bad.push_back(replace("\"sense\"", "7"));
    bad.push_back(replace("\"sense\"", "null"));
    bad.push_back(replace("\"files\": [", "\"files\": {\"a\": ["));
    bad.push_back(replace("\"size_bytes\": 0", "\"size_bytes\": -1"));
    bad.push_back(replace("\"sha256\": \"cd\"", "\"sha256\": 1"));
    // A repeated key is refused, so neither "2" nor "3" is silently chosen.
    bad.push_back(replace("\"version\": \"2\",", "\"version\": \"2\", \"version\": \"3\","));
    // The record is complete here, but a second JSON value follows it, and the reader accepts
    // nothing more than one.
    bad.push_back(WRITTEN + " {}");
    for (const std::string& text : bad)
        EXPECT_FALSE(parse_local_state(text)) << text;
}

TEST(ModelStore, ActiveDirMustStayInsideModels) {
    struct Case {
        std::string active_dir;
        bool valid;
    };
    // A valid value starts with exactly "models/" and names something below it without leaving by
    // "..": "models/active/../../x" climbs out of models and ends at x. The last case passes its
    // length, 10, because a plain literal would be cut at the NUL and become the valid "models/a".
    const std::vector<Case> cases = {
        {"models/active", true},
        {"models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17", true},
        {"models/a/b", true},
        {"models/", false},
        {"models", false},
        {"models/.", false},
        {"/etc", false},
        {"/models/active", false},
        {"models/../config", false},
        {"models/active/../../x", false},
        {"../models/active", false},
        {"./models/active", false},
        {"other/active", false},
        {"", false},
        {std::string("models/a\0b", 10), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_active_dir(c.active_dir).has_value(), c.valid) << c.active_dir;
        // The reader keeps the record as written; validation at start-up refuses it.
        LocalModelState state = sample({});
        state.active_dir = c.active_dir;
        EXPECT_EQ(parse_local_state(serialize_local_state(state)), state) << c.active_dir;
    }
}

TEST(ModelStore, FailedWriteLeavesThePreviousStateWhole) {
    ASSERT_TRUE(save_local_state(sample({})));
    const std::string before = test::read_file(state_file_path());
    // A full disk makes the write fail before the rename.
    auto result = [] {
        // The lambda limits the life of this object to the one save, so the file is read back
        // after it is gone.
        test::DiskFull full;
        return save_local_state(sample({{"x", 1, "y"}}));
    }();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top(), "写入模型状态文件失败: " + state_file_path().string());
    EXPECT_EQ(test::read_file(state_file_path()), before);
}

TEST(ModelStore, UncreatableModelsFolderIsReported) {
    // A regular file already has the folder's name, so the directory cannot be created and the
    // error names that step, not the write.
    test::write_file(resource_path::app_data_dir() / "models", "a file, not a folder");
    auto result = save_local_state(sample({}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top(),
              "创建模型状态目录失败: " + (resource_path::app_data_dir() / "models").string());
}

TEST(ModelStore, ActiveModelDirFollowsTheInstalledStateOnly) {
    // The folder exists but no state is recorded, so there is no active model.
    fs::create_directories(active_root());
    EXPECT_FALSE(active_model_dir());

    LocalModelState state = sample({});
    MODEL_STATE.with([&](auto& s) { s.local_state = state; });
    // Now the state is recorded and the folder is gone. The path is still returned, so callers
    // must be ready for a folder that is not there.
    fs::remove_all(active_root());
    EXPECT_EQ(active_model_dir(), resource_path::app_data_dir() / "models/active");

    // A recorded directory outside models gives no path at all, even though a state is present.
    state.active_dir = "/tmp/elsewhere";
    MODEL_STATE.with([&](auto& s) { s.local_state = state; });
    EXPECT_FALSE(active_model_dir());
}

TEST(ModelStore, HashFileIsLowerCaseSha256) {
    fs::path empty = test::home() / "empty";
    fs::path abc = test::home() / "abc";
    test::write_file(empty, "");
    test::write_file(abc, "abc");
    EXPECT_EQ(*hash_file(empty),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*hash_file(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto missing = hash_file(test::home() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().top(), "读取模型文件失败: " + (test::home() / "missing").string());
}

TEST(ModelStore, FileSpecFromLocalPath) {
    const std::string dir = "models/legacy";
    const fs::path base = resource_path::app_data_dir() / dir;
    test::write_file(base / "tokens.txt", "abc");
    test::write_file(base / "sub/model.onnx", "");
    // The byte 0xff is not valid UTF-8 but is allowed in a Linux file name. The recorded path gets
    // U+FFFD in its place, the three bytes EF BF BD, so it no longer names the file on disk.
    test::write_file(base / "sub/\xff.bin", "");

    auto direct = file_spec_from_local_path(base / "tokens.txt", dir);
    ASSERT_TRUE(direct) << direct.error().chain();
    EXPECT_EQ(*direct, (RemoteModelFile{"tokens.txt", 3, *hash_file(base / "tokens.txt")}));
    // A slash at the end of the directory changes nothing in the relative path.
    EXPECT_EQ(file_spec_from_local_path(base / "sub/model.onnx", dir + "/")->path,
              "sub/model.onnx");
    EXPECT_EQ(file_spec_from_local_path(base / "sub/\xff.bin", dir)->path, "sub/\xEF\xBF\xBD.bin");

    // This file does not exist either, yet the error is about the relative path, so that check
    // comes before the file is looked at.
    auto outside = file_spec_from_local_path(resource_path::app_data_dir() / "models/other/x", dir);
    ASSERT_FALSE(outside);
    EXPECT_EQ(
        outside.error().top(),
        "计算本地模型相对路径失败: " + (resource_path::app_data_dir() / "models/other/x").string());
    // Here the path lies inside the directory, so the call gets as far as reading the file's size
    // and fails there.
    auto gone = file_spec_from_local_path(base / "gone.bin", dir);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().top(), "读取本地模型元信息失败: " + (base / "gone.bin").string());
}

/*
 * Exercises the settings file on a real file system: creating the default, loading, saving,
 * backing up what cannot be parsed and clearing leftovers at start-up. The fixture installs an
 * in-memory key store before each test, since a save also updates the stored API key. A typical
 * test puts bytes at config_path(), calls load(), save() or ensure_config_exists(), then compares
 * the bytes on disk, mode bits, folder entries and captured log lines. load() reports no error to
 * its caller: bad input yields default settings, so only the log tells a syntax error from a
 * missing file.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "resource_path.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using namespace sonvik::settings;
namespace fs = std::filesystem;

namespace {

class SettingsFile : public testing::Test {
protected:
    void SetUp() override { store = test::install_memory_key_store(); }

    // Asks config_path() anew on each call, so a change of XDG_DATA_HOME within a test takes
    // effect.
    static fs::path path() { return config_path(); }
    static std::string file() { return test::read_file(path()); }
    static std::string default_text() { return *to_json(AppSettings{}); }

    // The same object that is installed, so a test can seed a key and see what a save did to it.
    std::shared_ptr<platform::MemoryKeyStore> store;
};

}  // namespace

TEST_F(SettingsFile, StartWithoutFilesWritesDefaultDocumentInPrivateFolder) {
    test::LogLines log{"sonvik::settings"};
    ensure_config_exists();
    EXPECT_EQ(path(), resource_path::app_data_dir() / "config.json");
    EXPECT_EQ(file(), default_text());
    EXPECT_TRUE(log.has("INFO 已创建默认配置文件: " + path().string())) << log.text();

    struct stat st {};
    ASSERT_EQ(::stat(path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // The folder must be exactly 0700, but here only the group and other bits are masked: 0600 and
    // 0400 would both pass.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the settings file is the user's alone";
}

TEST_F(SettingsFile, ExistingBrokenFileIsLeftAloneAndLoadsAsDefault) {
    test::write_file(path(), "{\"onboarded\": tru");
    {
        test::LogLines log{"sonvik::settings"};
        ensure_config_exists();
        EXPECT_TRUE(log.has("INFO 配置文件: " + path().string())) << log.text();
    }
    EXPECT_EQ(file(), "{\"onboarded\": tru");

    test::LogLines log{"sonvik::settings"};
    EXPECT_EQ(load(), AppSettings{});
    // The text is 17 characters long and stops inside the literal true, hence column 17.
    EXPECT_TRUE(log.has("WARN 配置文件解析失败 (" + path().string() +
                        "), 使用默认值: EOF while parsing a value at line 1 column 17"))
        << log.text();
}

TEST_F(SettingsFile, UnreadableFilesLoadAsDefaultWithoutAWord) {
    // The first text is well-formed JSON except for the byte 0xff, which cannot occur in UTF-8;
    // the second is a byte order mark followed by an overlong sequence. Text that is not UTF-8 is
    // treated like a missing file, without the warning a syntax error gets.
    for (const char* text : {"{\"onboarded\": true, \"x\": \"\xff\"}", "\xef\xbb\xbf\xc0\xaf"}) {
        test::write_file(path(), text);
        test::LogLines log{"sonvik::settings"};
        EXPECT_EQ(load(), AppSettings{});
        EXPECT_EQ(log.text().find("WARN "), std::string::npos) << log.text();
    }
    fs::remove(path());
    test::LogLines log{"sonvik::settings"};
    EXPECT_EQ(load(), AppSettings{});
    EXPECT_EQ(log.text().find("WARN "), std::string::npos) << log.text();
}

TEST_F(SettingsFile, SaveThenLoadReturnsTheDocumentWithLegacyFieldsNormalised) {
    AppSettings doc;
    doc.onboarded = true;
    doc.hotkey.trigger_mode = HotkeyTriggerMode::Hold;
    doc.hotkey.mouse_click_mode = MouseClickMode::Double;
    doc.audio.input_device = std::string("内置麦克风");
    doc.appearance.theme_name = std::string("Sonvik Dark");
    {
        test::LogLines log{"sonvik::settings"};
        ASSERT_TRUE(save(doc));
        EXPECT_TRUE(log.has("INFO 配置已保存: " + path().string())) << log.text();
    }
    EXPECT_EQ(doc.hotkey.trigger_mode, HotkeyTriggerMode::Hold) << "save leaves its argument alone";
    // The closing quote is part of the search, so keys such as "hold_hotkey" or "mouse_enabled" do
    // not match; only the legacy enum values would.
    EXPECT_EQ(file().find("\"hold\""), std::string::npos);
    EXPECT_EQ(file().find("\"mouse\""), std::string::npos);
    EXPECT_NE(file().find("内置麦克风"), std::string::npos);
    EXPECT_EQ(load(), normalize_hotkey_settings(doc));
}

TEST_F(SettingsFile, UnknownKeysAreDroppedByTheNextSave) {
    // One unknown key at the top level and one inside a known section, as both levels have to be
    // ignored on load without losing the known keys beside them.
    test::write_file(path(), R"({"future": 1, "llm": {"temperature": 2}, "onboarded": true})");
    AppSettings doc = load();
    EXPECT_TRUE(doc.onboarded);
    ASSERT_TRUE(save(doc));
    EXPECT_EQ(file().find("future"), std::string::npos);
    EXPECT_EQ(file().find("temperature"), std::string::npos);
}

TEST_F(SettingsFile, SaveKeepsAnUnreadableFileAsBackup) {
    const fs::path bad = path().string() + ".bad";
    // A syntax error, an empty file and invalid UTF-8 all count as unreadable. Each round also
    // overwrites the backup of the round before, so only the latest broken file is kept.
    for (const std::string& broken :
         {std::string("{\"onboarded\": yes}"), std::string(""), std::string("{\"x\": \"\xff\"}")}) {
        test::write_file(path(), broken);
        ASSERT_TRUE(save(load()));
        EXPECT_EQ(test::read_file(bad), broken);
        EXPECT_EQ(file(), default_text());
    }
    // A readable file is replaced without a backup: the old one stays as it was.
    AppSettings doc;
    doc.onboarded = true;
    ASSERT_TRUE(save(doc));
    EXPECT_EQ(test::read_file(bad), "{\"x\": \"\xff\"}");
}

TEST_F(SettingsFile, SaveReplacesTheFileByRenameAndLeavesNoTemporaryFiles) {
    ASSERT_TRUE(save(AppSettings{}));
    struct stat before {
    }, after{};
    ASSERT_EQ(::stat(path().c_str(), &before), 0);
    AppSettings doc;
    doc.onboarded = true;
    ASSERT_TRUE(save(doc));
    ASSERT_EQ(::stat(path().c_str(), &after), 0);
    // Both files exist at the moment of the rename, so they cannot share an inode number; writing
    // in place would have kept it.
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file, not the old one rewritten";
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path().parent_path()))
        ++entries;
    // Only config.json may remain, which rules out a needless .bad file as well as temporary ones.
    EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFile, ReadersNeverSeeAPartlyWrittenFile) {
    AppSettings big;
    big.hotkey.modifiers.clear();
    // Thousands of entries make the file long enough for a reader to catch it half written. Such a
    // read would fail to parse and fall back to defaults, so the count would not be 5000.
    for (int i = 0; i < 5000; ++i)
        big.hotkey.modifiers.push_back("modifier-" + std::to_string(i));
    // The first save comes before the reader starts, so a missing file cannot be counted as a
    // wrong read.
    ASSERT_TRUE(save(big));

    test::LogLines log{"sonvik::settings"};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done) {
            if (load().hotkey.modifiers.size() != 5000)
                ++wrong;
        }
    });
    // The result is kept and asserted only after the join: an ASSERT inside the loop would return
    // while the thread is still joinable, and its destructor would end the whole test program.
    bool saved = true;
    for (int i = 0; i < 100 && saved; ++i) {
        big.onboarded = i % 2;
        saved = save(big).has_value();
    }
    done = true;
    reader.join();
    ASSERT_TRUE(saved);
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(log.has("WARN 配置文件解析失败")) << log.text().substr(0, 500);
}

TEST_F(SettingsFile, FailedSavesReportAndChangeNothing) {
    // A backup that cannot be made stops the save: the broken file stays as it is.
    test::write_file(path(), "broken");
    // Makes the backup's name a folder with something in it, so no file can take its place.
    test::write_file(path().string() + ".bad/keep", "x");
    auto saved = save(AppSettings{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().top(), "写入配置文件失败: " + path().string());
    EXPECT_EQ(file(), "broken");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path().parent_path()))
        ++entries;
    // The two are config.json and the .bad folder; the iterator does not descend, so the file
    // "keep" is not counted.
    EXPECT_EQ(entries, 2) << "no temporary file left behind";

    // A text that cannot be written touches neither the file nor the keychain.
    ASSERT_TRUE(store->write("gemini_api_key", "stored"));
    AppSettings doc;
    // A lone 0xff is not UTF-8 and cannot be put into JSON. The document also has no API key, so a
    // save that reached the keychain would have removed the stored one.
    doc.audio.input_device = std::string("\xff");
    saved = save(doc);
    ASSERT_FALSE(saved);
    // The .bad folder still blocks the backup, so getting this message instead of the write error
    // shows that serialising comes first.
    EXPECT_EQ(saved.error().top(), "序列化配置失败");
    EXPECT_EQ(file(), "broken");
    EXPECT_EQ(*store->read("gemini_api_key"), "stored");

    // A folder that cannot be created.
    test::write_file(test::home() / "blocker", "");
    // The data folder would lie beneath a regular file, so creating it fails whatever the user's
    // rights are.
    test::set_env("XDG_DATA_HOME", (test::home() / "blocker").c_str());
    saved = save(AppSettings{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().top(),
              "无法创建配置目录: " + (test::home() / "blocker/sonvik").string());

    test::LogLines log{"sonvik::settings"};
    create_default_config(config_path());
    EXPECT_TRUE(
        log.has("WARN 无法创建配置目录 " + (test::home() / "blocker/sonvik").string() + ": "))
        << log.text();
}

// The backup is a file of its own, private to the user, whatever the broken file was: a
// readable file that may hold a key in plain text, or a link to a file elsewhere.
TEST_F(SettingsFile, UnreadableFileIsBackedUpAsAPrivateCopy) {
    const fs::path bad = path().string() + ".bad";
    const std::string broken = "{\"llm\": {\"api_key\": \"AIza-secret\"}, oops}";
    test::write_file(path(), broken);
    // Wider than 0600 on purpose: a backup that took over the mode of the broken file would fail
    // the check below.
    ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
    ASSERT_TRUE(save(load()));
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link and report a regular file in either
    // case.
    ASSERT_EQ(::lstat(bad.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u) << "a copy, not a second name of the broken file";
    EXPECT_EQ(test::read_file(bad), broken);

    const fs::path elsewhere = test::home() / "dotfiles/sonvik.json";
    test::write_file(elsewhere, "not json");
    fs::remove(path());
    // Moving or hard-linking this name would make the backup a link too. The contents have to be
    // read through the link and written to a new file.
    fs::create_symlink(elsewhere, path());
    ASSERT_TRUE(save(load()));
    ASSERT_EQ(::lstat(bad.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the backup is no link to the same target";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::read_file(bad), "not json");
    EXPECT_EQ(test::read_file(elsewhere), "not json") << "the link's target is left alone";
}

// Every read parses the whole file; a huge one (valid JSON) would stall every hot-key press.
TEST_F(SettingsFile, AFileAboveOneMebibyteIsUnreadable) {
    // The padding alone is 1048576 bytes, so the JSON around it takes the file over the limit.
    std::string huge =
        "{\"onboarded\": true, \"padding\": \"" + std::string(1024 * 1024, 'x') + "\"}";
    test::write_file(path(), huge);
    {
        test::LogLines log{"sonvik::settings"};
        EXPECT_EQ(load(), AppSettings{});
        EXPECT_TRUE(log.has("WARN 配置文件解析失败 (" + path().string() +
                            "), 使用默认值: file is larger than 1 MiB"))
            << log.text();
    }
    ASSERT_TRUE(save(load()));
    EXPECT_EQ(test::read_file(path().string() + ".bad"), huge);
    EXPECT_EQ(file(), default_text());

    // Just below the limit is still read.
    AppSettings onboarded;
    onboarded.onboarded = true;
    std::string text = *to_json(onboarded);
    // Pads with spaces before the last character, where JSON allows them, to exactly 1048576
    // bytes: the limit itself is still accepted.
    text.insert(text.size() - 1, std::string(1024 * 1024 - text.size(), ' '));
    test::write_file(path(), text);
    EXPECT_TRUE(load().onboarded);
}

// A kill in the middle of a save leaves its temporary file; the next start removes those,
// and only those.
TEST_F(SettingsFile, StartUpRemovesTemporaryFilesOfInterruptedSaves) {
    ASSERT_TRUE(save(AppSettings{}));
    const fs::path dir = path().parent_path();
    // A temporary name is ".config.json." followed by exactly six characters.
    for (const char* name : {".config.json.a1B2c3", ".config.json.ZZZZZZ"})
        test::write_file(dir / name, "{\"onbo");
    // Near misses: a suffix of three characters, one of seven, another file's temporary name, and
    // a name without the leading dot.
    const char* kept[] = {".config.json.abc", ".config.json.abcdefg", ".history.sqlite3.a1B2c3",
                          "config.json.a1B2c3"};
    for (const char* name : kept)
        test::write_file(dir / name, "x");
    // The name fits the pattern, but only files may be removed.
    fs::create_directory(dir / ".config.json.D1r3ct");
    {
        test::LogLines log{"sonvik::settings"};
        ensure_config_exists();
        EXPECT_TRUE(
            log.has("INFO 已删除中断保存留下的临时文件: " + (dir / ".config.json.a1B2c3").string()))
            << log.text();
    }
    EXPECT_FALSE(fs::exists(dir / ".config.json.a1B2c3"));
    EXPECT_FALSE(fs::exists(dir / ".config.json.ZZZZZZ"));
    for (const char* name : kept)
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / ".config.json.D1r3ct"));
    EXPECT_EQ(file(), default_text());
}

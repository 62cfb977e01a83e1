/*
 * Covers the move from the old config.toml to config.json. The first test feeds text straight to
 * legacy_toml::parse; the others put a legacy file beside the settings path and run
 * ensure_config_exists(), which reads it, saves the result as the new settings and then deletes
 * it. Because that save puts the API key into the key store, each of these tests installs an
 * in-memory store first and can make its writes fail.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/legacy_toml.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using namespace sonvik::settings;
using legacy_toml::LegacyLlm;

namespace {

std::filesystem::path legacy_path() {
    return config_path().parent_path() / "config.toml";
}

// Builds an expected result in the order key, model, polish; {} stands for a value the parser did
// not find.
LegacyLlm llm(std::optional<std::string> key, std::optional<std::string> model,
              std::optional<bool> polish) {
    return {std::move(key), std::move(model), polish};
}

}  // namespace

TEST(SettingsLegacyToml, LinesAreReadByTheOldRules) {
    struct Case {
        const char* text;
        LegacyLlm expected;
    };
    // Blanks around a value go before its quotes do, so " spaced " keeps its inner blanks, while
    // an ideographic space (U+3000) at the end is cut. The line splits at its first "=". Only
    // lower-case true and false count, quoted or not, and any other word clears an earlier
    // enable_polish: true followed by maybe gives no value, whereas an empty model keeps the
    // earlier one.
    const std::vector<Case> cases = {
        {"[llm]\nmodel = gemini-pro\napi_key = \"abc\"\nenable_polish = false\n",
         llm("abc", "gemini-pro", false)},
        {"  [llm]  \r\n\tmodel=m\r\n# api_key = commented\n\napi_key=k\r\n", llm("k", "m", {})},
        // Keys before any header, or under a header that is not exactly [llm].
        {"model = m\napi_key = k\n[LLM]\nmodel = m\n[ llm ]\napi_key = k\n", llm({}, {}, {})},
        // Another header ends the section.
        {"[llm]\nmodel = m\n[other]\napi_key = k\n", llm({}, "m", {})},
        {"[llm]\nenable_polish = True\n", llm({}, {}, {})},
        {"[llm]\nenable_polish = yes\n", llm({}, {}, {})},
        {"[llm]\nenable_polish = \"false\"\n", llm({}, {}, false)},
        {"[llm]\nenable_polish = true\nenable_polish = maybe\n", llm({}, {}, {})},
        // Empty values, or only quotation marks, keep what an earlier line gave.
        {"[llm]\nmodel =\n", llm({}, {}, {})},
        {"[llm]\nmodel = \"\"\"\n", llm({}, {}, {})},
        {"[llm]\nmodel = first\nmodel = \"\"\napi_key = a\napi_key = b\n", llm("b", "first", {})},
        // Quotes go only at the ends; single quotes, "=" and "#" in a value stay.
        {"[llm]\napi_key = \"\"a=b\"c\" # x\"\"\nmodel = 'm'\n", llm("a=b\"c\" # x", "'m'", {})},
        {"[llm]\nmodel = \" spaced \"\nno equals sign\nModel = other\n", llm({}, " spaced ", {})},
        {"[llm]\nmodel = 模型\u3000\n", llm({}, "模型", {})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(legacy_toml::parse(c.text), c.expected) << c.text;
}

TEST(SettingsLegacyToml, MigratesOnceIntoTheSettingsFile) {
    auto store = test::install_memory_key_store();
    test::write_file(legacy_path(),
                     "[llm]\nmodel = gemini-2.0\napi_key = \"secret\"\nenable_polish = false\n");
    {
        test::LogLines log{"sonvik::settings"};
        ensure_config_exists();
        EXPECT_TRUE(log.has("INFO 已将旧配置 " + legacy_path().string() + " 迁移到 " +
                            config_path().string()))
            << log.text();
    }
    EXPECT_FALSE(std::filesystem::exists(legacy_path()));
    // The key goes to the key store alone and must not appear in the new file.
    EXPECT_EQ(test::read_file(config_path()).find("secret"), std::string::npos);
    EXPECT_EQ(*store->read("gemini_api_key"), "secret");

    // Fields the old format did not have keep their defaults; the key comes back through load()
    // from the key store.
    AppSettings expected;
    expected.llm.api_key = std::string("secret");
    expected.llm.model = std::string("gemini-2.0");
    expected.llm.enable_polish = false;
    EXPECT_EQ(load(), expected);
}

TEST(SettingsLegacyToml, FailedMigrationKeepsTheLegacyFileForTheNextStart) {
    auto store = test::install_memory_key_store();
    // Reads still work; only storing the migrated key fails, which fails the save as a whole.
    store->set_failing(false, /*writes=*/true);
    test::write_file(legacy_path(), "[llm]\napi_key = k\n");
    {
        test::LogLines log{"sonvik::settings"};
        ensure_config_exists();
        EXPECT_TRUE(log.has("WARN 迁移配置失败: 保存 API Key 到系统钥匙串失败")) << log.text();
    }
    // Both halves matter: the old file still holds the only copy of the key, and no config.json is
    // left half-way, so the next call starts from the same state.
    EXPECT_TRUE(std::filesystem::exists(legacy_path()));
    EXPECT_FALSE(std::filesystem::exists(config_path()));

    store->set_failing(false, false);
    ensure_config_exists();
    EXPECT_FALSE(std::filesystem::exists(legacy_path()));
    EXPECT_EQ(load().llm.api_key, "k");
}

TEST(SettingsLegacyToml, UnreadableLegacyFileGivesTheDefaultFile) {
    test::install_memory_key_store();
    // The byte 0xff makes the file invalid UTF-8, so nothing is taken from it, and start-up goes
    // on as if there were no old settings.
    test::write_file(legacy_path(), "[llm]\nmodel = \xff\n");
    test::LogLines log{"sonvik::settings"};
    ensure_config_exists();
    EXPECT_TRUE(log.has("WARN 读取旧配置文件失败 " + legacy_path().string() + ": ")) << log.text();
    EXPECT_TRUE(log.has("INFO 已创建默认配置文件: " + config_path().string())) << log.text();
    EXPECT_EQ(load(), AppSettings{});
}

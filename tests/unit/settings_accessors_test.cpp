/*
 * Pins down how settings accessors combine environment variables, the stored JSON document and
 * built-in defaults. The tests write a settings file at config_path(), set or clear variables and
 * call a getter, which must answer from the state at that moment because nothing is reloaded in
 * between. Setters are checked through load() as well as their getter, so that both the saved
 * value and the untouched neighbours are seen.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using namespace sonvik::settings;

namespace {

class SettingsAccessors : public testing::Test {
protected:
    // GoogleTest runs this before each test of the fixture, so the in-memory key store is in place
    // before an accessor is called.
    void SetUp() override { test::install_memory_key_store(); }

    // The argument is pasted in unescaped, so it must be a complete JSON object. Sections other
    // than llm are absent from the file and take their defaults.
    static void write_settings(const std::string& llm_json) {
        test::write_file(config_path(), "{\"llm\": " + llm_json + "}");
    }
};

const std::string PRODUCTION = SONVIK_PRODUCTION_BACKEND_URL;

}  // namespace

// The order is SONVIK_BACKEND_URL, then a known SONVIK_API_ENV name, then the stored address, then
// production. The variables are trimmed and names match in any case; a stored address comes back
// untouched, even when empty.
TEST_F(SettingsAccessors, BackendUrlPrecedence) {
    struct Case {
        const char* backend_url;  // nullptr: unset
        const char* api_env;
        const char* staging;
        const char* stored;  // llm.backend_url, nullptr: absent
        std::string expected;
    };
    // For example, "qa" is no known name, so the stored address wins although a staging address is
    // set, while "preview" takes the staging address over the stored one.
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, nullptr, PRODUCTION},
        {"  https://mine.test \t", "local", nullptr, "https://stored.test", "https://mine.test"},
        {"   ", " Local ", nullptr, nullptr, "http://127.0.0.1:8787"},
        {nullptr, "  PRODUCTION ", nullptr, "https://stored.test", PRODUCTION},
        {nullptr, "prod", nullptr, "https://stored.test", PRODUCTION},
        {nullptr, "Staging", " https://staging.test ", nullptr, "https://staging.test"},
        {nullptr, "preview", "https://preview.test", "https://stored.test", "https://preview.test"},
        {nullptr, "qa", "https://staging.test", "https://stored.test", "https://stored.test"},
        {nullptr, "   ", nullptr, nullptr, PRODUCTION},
        {nullptr, "LOCAL\u00c9", nullptr, nullptr, PRODUCTION},
        {nullptr, nullptr, nullptr, " https://stored.test/ ", " https://stored.test/ "},
        {nullptr, nullptr, nullptr, "", ""},
        // Not UTF-8: as if unset.
        {"https://bad\xff", "\xfflocal", nullptr, nullptr, PRODUCTION},
    };
    // All three variables are set on each pass, null included, or a value from the previous row
    // would decide this one.
    for (const auto& c : cases) {
        test::set_env("SONVIK_BACKEND_URL", c.backend_url);
        test::set_env("SONVIK_API_ENV", c.api_env);
        test::set_env("SONVIK_STAGING_BACKEND_URL", c.staging);
        write_settings(c.stored ? "{\"backend_url\": \"" + std::string(c.stored) + "\"}" : "{}");
        auto url = get_backend_url();
        ASSERT_TRUE(url) << url.error().chain();
        EXPECT_EQ(*url, c.expected)
            << (c.api_env ? c.api_env : "") << " / " << (c.stored ? c.stored : "");
    }
}

// A stored address is present on purpose: asking for staging without its address must be an error,
// not a silent fallback to another backend.
TEST_F(SettingsAccessors, StagingWithoutItsAddressFails) {
    write_settings(R"({"backend_url": "https://stored.test"})");
    // The cast gives both list elements one type; a bare nullptr beside a string literal would not
    // deduce.
    for (const char* staging : {static_cast<const char*>(nullptr), "  "}) {
        // The second text is the name as the error shows it: trimmed and in lower case.
        for (const auto& [name, shown] :
             {std::pair{" Staging ", "staging"}, {"PREVIEW", "preview"}}) {
            test::set_env("SONVIK_API_ENV", name);
            test::set_env("SONVIK_STAGING_BACKEND_URL", staging);
            auto url = get_backend_url();
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().chain(), fmt::format("SONVIK_API_ENV={} requires "
                                                       "SONVIK_STAGING_BACKEND_URL to be set",
                                                       shown));
        }
    }
}

// An empty or non-UTF-8 variable gives way to the file, but one of blanks only is returned as it
// is, unlike the backend variables. An empty stored key counts as none.
TEST_F(SettingsAccessors, ApiKeyFromEnvironmentThenSettings) {
    EXPECT_EQ(get_api_key(), std::nullopt);
    write_settings(R"({"api_key": "from-file"})");
    EXPECT_EQ(get_api_key(), "from-file");
    test::set_env("GEMINI_API_KEY", "");
    EXPECT_EQ(get_api_key(), "from-file");
    test::set_env("GEMINI_API_KEY", "  ");
    EXPECT_EQ(get_api_key(), "  ");
    test::set_env("GEMINI_API_KEY", "\xff");
    EXPECT_EQ(get_api_key(), "from-file");
    write_settings(R"({"api_key": ""})");
    test::set_env("GEMINI_API_KEY", nullptr);
    EXPECT_EQ(get_api_key(), std::nullopt);
}

TEST_F(SettingsAccessors, PolishModeThemeAndDeviceDefaults) {
    EXPECT_EQ(get_polish_mode(), "backend");
    EXPECT_EQ(get_theme_name(), "Sonvik Light");
    EXPECT_EQ(get_input_device(), std::nullopt);

    test::write_file(config_path(), R"({"llm": {"polish_mode": "Custom"},
        "appearance": {"theme_name": " \u3000 "}, "audio": {"input_device": ""}})");
    EXPECT_EQ(get_polish_mode(), "Custom");
    EXPECT_EQ(get_theme_name(), "Sonvik Light");
    EXPECT_EQ(get_input_device(), std::nullopt);

    // Only an absent polish mode gets the default; an empty one is kept. Theme and device keep
    // their surrounding blanks once they hold other text.
    test::write_file(config_path(), R"({"llm": {"polish_mode": ""},
        "appearance": {"theme_name": " Dark "}, "audio": {"input_device": " 麦克风 "}})");
    EXPECT_EQ(get_polish_mode(), "");
    EXPECT_EQ(get_theme_name(), " Dark ");
    EXPECT_EQ(get_input_device(), " 麦克风 ");
}

TEST_F(SettingsAccessors, SettersChangeOneFieldAndSave) {
    test::write_file(config_path(), R"({"onboarded": true, "audio": {"input_device": "USB"}})");
    ASSERT_TRUE(set_theme_name("  Sonvik Dark "));
    EXPECT_EQ(load().appearance.theme_name, "  Sonvik Dark ");
    EXPECT_EQ(get_theme_name(), "  Sonvik Dark ");
    // A blank name clears the field instead of being stored.
    ASSERT_TRUE(set_theme_name(" \t"));
    EXPECT_EQ(load().appearance.theme_name, std::nullopt);

    reset_input_device();
    AppSettings doc = load();
    EXPECT_EQ(doc.audio.input_device, std::nullopt);
    // Still set after three saves, so a setter rewrites the document without losing other fields.
    EXPECT_TRUE(doc.onboarded);
}

TEST_F(SettingsAccessors, SetterFailuresAreReportedOrLogged) {
    // A regular file stands where the data directory's parent should be, so creating the directory
    // below it fails.
    test::write_file(test::home() / "blocker", "");
    test::set_env("XDG_DATA_HOME", (test::home() / "blocker").c_str());
    const std::string dir = (test::home() / "blocker/sonvik").string();

    auto saved = set_theme_name("Dark");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().top(), "无法创建配置目录: " + dir);

    // The capture must exist before the call, since the failure of this reset is looked for in the
    // log.
    test::LogLines log{"sonvik::settings"};
    reset_input_device();
    EXPECT_TRUE(log.has("ERROR 重置输入设备配置失败: 无法创建配置目录: " + dir)) << log.text();
}

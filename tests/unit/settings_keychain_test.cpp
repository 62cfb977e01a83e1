#include <string>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/test_home.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using namespace sonvik::settings;

namespace {

constexpr const char* kAccount = "gemini_api_key";

class SettingsKeychain : public testing::Test {
protected:
    void SetUp() override { store = test::install_memory_key_store(); }

    std::optional<std::string> stored() {
        auto r = store->read(kAccount);
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
    static std::string file() { return test::read_file(config_path()); }

    std::shared_ptr<platform::MemoryKeyStore> store;
};

}  // namespace

TEST_F(SettingsKeychain, KeyInTheFileWinsAndMovesIntoTheKeychain) {
    ASSERT_TRUE(store->write(kAccount, "old-key"));
    test::write_file(config_path(), R"({"llm": {"api_key": "file-key", "model": "m"}})");

    AppSettings doc = load();
    EXPECT_EQ(doc.llm.api_key, "file-key");
    ASSERT_TRUE(save(doc));
    EXPECT_EQ(stored(), "file-key");
    EXPECT_EQ(file().find("file-key"), std::string::npos);
    EXPECT_NE(file().find(R"("api_key": null)"), std::string::npos);
    EXPECT_EQ(load().llm.api_key, "file-key");
}

TEST_F(SettingsKeychain, EmptyKeyInTheFileIsFilledFromTheKeychain) {
    ASSERT_TRUE(store->write(kAccount, "stored"));
    test::write_file(config_path(), R"({"llm": {"api_key": ""}})");
    EXPECT_EQ(load().llm.api_key, "stored");
    EXPECT_EQ(get_api_key(), "stored");
}

TEST_F(SettingsKeychain, ClearedKeyIsRemoved) {
    for (const auto& cleared : {std::optional<std::string>(), std::optional<std::string>("")}) {
        AppSettings doc = load();
        doc.llm.api_key = std::string("k1");
        ASSERT_TRUE(save(doc));
        EXPECT_EQ(stored(), "k1");

        AppSettings loaded = load();
        ASSERT_EQ(loaded.llm.api_key, "k1");
        loaded.llm.api_key = cleared;
        ASSERT_TRUE(save(loaded));
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_EQ(load().llm.api_key, std::nullopt);
    }
}

TEST_F(SettingsKeychain, ANewDocumentWithoutKeyRemovesTheStoredOne) {
    // The settings file was deleted by hand: the new default file starts without a key.
    ASSERT_TRUE(store->write(kAccount, "forgotten"));
    ensure_config_exists();
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(get_api_key(), std::nullopt);
}

TEST_F(SettingsKeychain, UnreadableKeychainNeverLeadsToRemoval) {
    ASSERT_TRUE(store->write(kAccount, "precious"));
    test::write_file(config_path(), R"({"onboarded": true})");

    store->set_failing(/*reads=*/true, /*writes=*/false);
    AppSettings doc = load();
    EXPECT_EQ(doc.llm.api_key, std::nullopt);
    EXPECT_TRUE(doc.onboarded);
    doc.appearance.theme_name = std::string("Sonvik Dark");
    ASSERT_TRUE(save(doc));
    ASSERT_TRUE(set_theme_name("Other"));
    reset_input_device();

    store->set_failing(false, false);
    EXPECT_EQ(stored(), "precious");
    EXPECT_EQ(load().llm.api_key, "precious") << "a failed read is not remembered";
    EXPECT_EQ(load().appearance.theme_name, "Other");
}

TEST_F(SettingsKeychain, FailingKeychainWritesFailTheSaveAndLeaveTheFile) {
    ASSERT_TRUE(store->write(kAccount, "k1"));
    ASSERT_TRUE(save(load()));
    const std::string before = file();

    store->set_failing(false, /*writes=*/true);
    AppSettings doc = load();
    doc.onboarded = true;
    doc.llm.api_key = std::string("k2");
    auto saved = save(doc);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().top(), "保存 API Key 到系统钥匙串失败");
    EXPECT_EQ(file(), before);

    // Clearing a loaded key that cannot be removed is a failure too.
    doc.llm.api_key.reset();
    saved = save(doc);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().top(), "从系统钥匙串删除 API Key 失败");
    EXPECT_EQ(file(), before);

    store->set_failing(false, false);
    EXPECT_EQ(stored(), "k1");
    EXPECT_EQ(load().llm.api_key, "k1");
}

TEST_F(SettingsKeychain, CacheFollowsSavesAndTheInstalledStore) {
    ASSERT_TRUE(store->write(kAccount, "k1"));
    EXPECT_EQ(load().llm.api_key, "k1");

    AppSettings doc = load();
    doc.llm.api_key = std::string("k2");
    ASSERT_TRUE(save(doc));
    // Served from memory now: a keychain that locks later still yields the saved key.
    store->set_failing(true, false);
    EXPECT_EQ(load().llm.api_key, "k2");
    store->set_failing(false, false);

    doc.llm.api_key.reset();
    ASSERT_TRUE(save(doc));
    EXPECT_EQ(load().llm.api_key, std::nullopt);

    // Another keychain is asked anew.
    auto other = test::install_memory_key_store();
    ASSERT_TRUE(other->write(kAccount, "other"));
    EXPECT_EQ(load().llm.api_key, "other");
}

TEST(SettingsWithoutKeychain, EverythingButStoringAKeyWorks) {
    platform::install_key_store(nullptr);
    {
        test::SettingsLog log;
        ensure_config_exists();
        EXPECT_TRUE(log.has("I 已创建默认配置文件: " + config_path().string())) << log.text();
        EXPECT_TRUE(log.has("W 从系统钥匙串删除 API Key 失败: ")) << log.text();
    }
    AppSettings doc = load();
    EXPECT_EQ(doc.llm.api_key, std::nullopt);
    doc.onboarded = true;
    ASSERT_TRUE(save(doc));
    EXPECT_TRUE(load().onboarded);

    doc.llm.api_key = std::string("k");
    auto saved = save(doc);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().top(), "保存 API Key 到系统钥匙串失败");
    EXPECT_EQ(test::read_file(config_path()).find("\"k\""), std::string::npos);

    test::set_env("GEMINI_API_KEY", "from-env");
    EXPECT_EQ(get_api_key(), "from-env");
}

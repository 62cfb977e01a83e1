#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/threads.h"
#include "support/wait.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using namespace sonvik::settings;

namespace {

constexpr const char* ACCOUNT = "gemini_api_key";

class SettingsKeychain : public testing::Test {
protected:
    void SetUp() override { store = test::install_memory_key_store(); }

    std::optional<std::string> stored() {
        auto r = store->read(ACCOUNT);
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
    static std::string file() { return test::read_file(config_path()); }

    std::shared_ptr<platform::MemoryKeyStore> store;
};

}  // namespace

TEST_F(SettingsKeychain, KeyInTheFileWinsAndMovesIntoTheKeychain) {
    ASSERT_TRUE(store->write(ACCOUNT, "old-key"));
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
    ASSERT_TRUE(store->write(ACCOUNT, "stored"));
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
    ASSERT_TRUE(store->write(ACCOUNT, "forgotten"));
    ensure_config_exists();
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(get_api_key(), std::nullopt);
}

TEST_F(SettingsKeychain, UnreadableKeychainNeverLeadsToRemoval) {
    ASSERT_TRUE(store->write(ACCOUNT, "precious"));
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
    ASSERT_TRUE(store->write(ACCOUNT, "k1"));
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
    ASSERT_TRUE(store->write(ACCOUNT, "k1"));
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
    ASSERT_TRUE(other->write(ACCOUNT, "other"));
    EXPECT_EQ(load().llm.api_key, "other");
}

TEST(SettingsWithoutKeychain, EverythingButStoringAKeyWorks) {
    platform::install_key_store(nullptr);
    {
        test::LogLines log{"sonvik::settings"};
        ensure_config_exists();
        EXPECT_TRUE(log.has("INFO 已创建默认配置文件: " + config_path().string())) << log.text();
        EXPECT_TRUE(log.has("WARN 从系统钥匙串删除 API Key 失败: ")) << log.text();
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

namespace {

// A keychain whose reads wait until the test opens its gate, as a keyring that takes its time
// to answer does; it counts the reads it was asked for. The gate opens by itself after a few
// seconds, so that a caller that waits for it where it should not ends the test with a
// failure instead of a hang.
class SlowKeyStore final : public platform::KeyStore {
public:
    explicit SlowKeyStore(std::string key) : key_(std::move(key)) {}

    core::Result<std::optional<std::string>> read(std::string_view) override {
        std::unique_lock lock(mutex_);
        ++reads_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return open_; });
        open_ = true;
        return std::optional<std::string>(key_);
    }
    core::Status write(std::string_view, std::string_view) override { return {}; }
    core::Status remove(std::string_view) override { return {}; }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string key_;
    int reads_ = 0;
    bool open_ = false;
};

}  // namespace

// Start-up asks for the stored key and goes on; the answer then serves the loads that follow.
TEST(SettingsKeyPrefetch, TheStoredKeyIsReadInTheBackgroundForTheLoadsThatFollow) {
    auto store = std::make_shared<SlowKeyStore>("prefetched");
    platform::install_key_store(store);
    prefetch_stored_key();
    EXPECT_FALSE(store->is_open()) << "start-up waited for the keychain";
    ASSERT_TRUE(test::wait_until([&] { return store->reads() == 1; }));
    store->open();
    EXPECT_EQ(load().llm.api_key, "prefetched");
    EXPECT_EQ(get_api_key(), "prefetched");
    EXPECT_EQ(store->reads(), 1);
}

// A load that finds no key in memory while the start-up read is still on its way waits for
// that read's answer instead of asking the keychain a second time.
TEST(SettingsKeyPrefetch, ALoadDuringTheStartUpReadTakesItsAnswer) {
    auto store = std::make_shared<SlowKeyStore>("prefetched");
    platform::install_key_store(store);
    prefetch_stored_key();
    ASSERT_TRUE(test::wait_until([&] { return store->reads() == 1; }));

    std::atomic<pid_t> loader{0};
    std::optional<std::string> loaded;
    std::thread dictation([&] {
        loader = ::gettid();
        loaded = load().llm.api_key;
    });
    // Until the load either waits (for the read on its way) or asks the keychain itself.
    EXPECT_TRUE(test::wait_until(
        [&] { return store->reads() > 1 || (loader != 0 && test::thread_asleep(loader)); }));
    store->open();
    dictation.join();
    EXPECT_EQ(loaded, "prefetched");
    EXPECT_EQ(store->reads(), 1);
}

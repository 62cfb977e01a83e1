#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/db.h"
#include "dictionary/dictionary.h"
#include "history/history.h"
#include "logger.h"
#include "support/log_capture.h"
#include "support/test_home.h"

using namespace sonvik;
namespace fs = std::filesystem;

namespace {

void set_time_zone(const char* tz) {
    test::set_env("TZ", tz);
    ::tzset();
}

void insert(uint64_t at_ms, const std::string& text = "t", const fs::path& path = "/r.wav") {
    auto inserted = history::insert_record({.audio_path = path,
                                            .raw_text = text,
                                            .polished_text = text + "!",
                                            .recognized_at_unix_ms = at_ms,
                                            .asr_elapsed_ms = 12,
                                            .polish_elapsed_ms = 0});
    ASSERT_TRUE(inserted) << inserted.error().chain();
}

std::set<std::string> schema_names(const char* type) {
    auto connection = db::open_app_database();
    EXPECT_TRUE(connection);
    auto statement = connection->prepare(
        "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%';");
    EXPECT_TRUE(statement->bind(1, std::string_view(type)));
    std::set<std::string> names;
    while (*statement->step())
        names.insert(*statement->column_text(0));
    return names;
}

class History : public ::testing::Test {
protected:
    void SetUp() override {
        set_time_zone("UTC");
        history::ensure_db_exists();
    }
    void TearDown() override {
        test::set_env("TZ", nullptr);
        ::tzset();
    }
};

}  // namespace

TEST(Schema, StartUpCreatesThreeTablesAndThreeIndexesOnce) {
    fs::path dir = test::home() / ".local/share/sonvik";
    ASSERT_FALSE(fs::exists(dir));
    history::ensure_db_exists();
    dictionary::ensure_db_exists();
    EXPECT_TRUE(fs::exists(dir / "history.sqlite3"));
    const std::set<std::string> tables{"dictionary_entries", "dictionary_learning_events",
                                       "recognition_history"};
    const std::set<std::string> indexes{"idx_dictionary_entries_normalized_term",
                                        "idx_dictionary_learning_unique",
                                        "idx_recognition_history_recognized_at"};
    EXPECT_EQ(schema_names("table"), tables);
    EXPECT_EQ(schema_names("index"), indexes);

    history::insert_record({.audio_path = "/a.wav", .raw_text = "a", .polished_text = "a"});
    // Starting again changes nothing and keeps the rows.
    history::ensure_db_exists();
    dictionary::ensure_db_exists();
    EXPECT_EQ(schema_names("table"), tables);
    EXPECT_EQ(schema_names("index"), indexes);
    EXPECT_EQ(*history::count_records(), 1u);
}

TEST(Schema, AForeignTableIsLeftAloneAndOperationsFailInContext) {
    {
        auto connection = db::open_app_database();
        ASSERT_TRUE(connection->execute_batch("CREATE TABLE recognition_history (x TEXT);"));
    }
    history::ensure_db_exists();  // logs the index failure, returns normally
    auto inserted =
        history::insert_record({.audio_path = "/a.wav", .raw_text = "a", .polished_text = "a"});
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().top(), "插入识别记录失败");
    EXPECT_NE(inserted.error().chain().find("audio_path"), std::string::npos);
    auto page = history::list_recent_page(std::nullopt, 10);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().top(), "准备查询识别记录失败");
}

TEST(Schema, MissingTableFailsEveryOperationInItsOwnContext) {
    // No start-up ran: the opener recreates an empty file, no table exists.
    auto inserted =
        history::insert_record({.audio_path = "/a.wav", .raw_text = "a", .polished_text = "a"});
    ASSERT_FALSE(inserted);
    EXPECT_NE(inserted.error().chain().find("no such table"), std::string::npos);
    EXPECT_EQ(history::count_records().error().top(), "统计识别记录数量失败");
}

TEST(Schema, UnopenableDatabaseIsLoggedNotFatal) {
    test::LogLines log{"sonvik::history", "sonvik::dictionary"};
    test::write_file(test::home() / ".local/share/sonvik", "not a folder");
    history::ensure_db_exists();
    dictionary::ensure_db_exists();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_TRUE(lines[0].starts_with("ERROR 初始化识别记录数据库失败: 创建应用数据目录失败: "))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("ERROR 初始化个人词典数据库失败: 创建应用数据目录失败: "))
        << lines[1];

    auto counted = history::count_records();
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().top(), "创建应用数据目录失败");  // the opener's error, unchanged
}

TEST_F(History, EmptyTable) {
    for (auto after :
         {std::optional<history::HistoryKey>(), std::optional(history::HistoryKey{5, 5})}) {
        auto page = history::list_recent_page(after, 100);
        ASSERT_TRUE(page) << page.error().chain();
        EXPECT_TRUE(page->records.empty());
        EXPECT_FALSE(page->has_more);
        EXPECT_FALSE(page->last);
    }
    EXPECT_EQ(*history::count_records(), 0u);
    auto counted = history::count_records_above();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->rows, 0u);
    EXPECT_EQ(counted->last_id, 0);
}

TEST_F(History, PagesOfHundredAtHundredAndHundredOneRows) {
    for (int i = 0; i < 100; ++i)
        insert(1000 * static_cast<uint64_t>(i + 1), std::to_string(i));
    auto full = history::list_recent_page(std::nullopt, 100);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->records.size(), 100u);
    EXPECT_FALSE(full->has_more);
    EXPECT_EQ(full->records.front().raw_text, "99");
    EXPECT_EQ(full->records.back().raw_text, "0");

    insert(0, "oldest");
    auto first = history::list_recent_page(std::nullopt, 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->records.size(), 100u);
    EXPECT_TRUE(first->has_more);
    EXPECT_EQ(first->records.back().raw_text, "0");
    auto second = history::list_recent_page(first->last, 100);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->records.size(), 1u);
    EXPECT_EQ(second->records[0].raw_text, "oldest");
    EXPECT_FALSE(second->has_more);
    EXPECT_EQ(*history::count_records(), 101u);
}

TEST_F(History, ZeroLimitOnlyTellsWhetherRowsRemain) {
    insert(5);  // id 1
    insert(6);  // id 2
    using Key = std::optional<history::HistoryKey>;
    for (auto [after, more] :
         {std::pair{Key(), true}, std::pair{Key({6, 2}), true}, std::pair{Key({5, 1}), false}}) {
        auto page = history::list_recent_page(after, 0);
        ASSERT_TRUE(page);
        EXPECT_TRUE(page->records.empty());
        EXPECT_EQ(page->has_more, more) << (after ? after->id : 0);
    }
    auto huge = history::list_recent_page(history::HistoryKey{INT64_MIN, INT64_MIN}, UINT64_MAX);
    ASSERT_TRUE(huge) << huge.error().chain();
    EXPECT_TRUE(huge->records.empty());
}

// A page starts after the last row of the one before: rows stored in between (at the top)
// neither repeat a row nor skip one, and the count follows them from the highest id counted.
TEST_F(History, PagesGoOnFromTheirLastRowWhateverIsInsertedMeanwhile) {
    for (int i = 0; i < 150; ++i)
        insert(1000 + static_cast<uint64_t>(i) / 3, std::to_string(i));  // times tie in threes
    auto counted = history::count_records_above();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->rows, 150u);
    auto first = history::list_recent_page(std::nullopt, 100);
    ASSERT_TRUE(first && first->last);
    insert(5000, "newer");
    insert(900, "older");
    auto second = history::list_recent_page(first->last, 100);
    ASSERT_TRUE(second);
    std::set<std::string> seen;
    for (const auto* page : {&*first, &*second})
        for (const auto& r : page->records)
            EXPECT_TRUE(seen.insert(r.raw_text).second) << r.raw_text;
    EXPECT_EQ(seen.size(), 151u);
    EXPECT_FALSE(seen.contains("newer"));
    EXPECT_EQ(second->records.back().raw_text, "older");
    EXPECT_EQ(first->records.back().raw_text, "50")
        << "the later insert first within a millisecond";

    auto added = history::count_records_above(counted->last_id);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->rows, 2u);
    EXPECT_EQ(added->last_id, counted->last_id + 2);
    EXPECT_EQ(history::count_records_above(added->last_id)->rows, 0u);
}

TEST_F(History, RowFieldsOrderAndLocalTime) {
    insert(1999, "first", "/rec/a.wav");
    insert(1999, "second");
    ASSERT_TRUE(history::insert_record({.audio_path = "/b.wav",
                                        .raw_text = "long",
                                        .polished_text = "",
                                        .recognized_at_unix_ms = 5000,
                                        .asr_elapsed_ms = UINT64_MAX,
                                        .polish_elapsed_ms = uint64_t{1} << 63}));
    auto page = history::list_recent_page(std::nullopt, 10);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->records.size(), 3u);
    EXPECT_EQ(page->records[0].raw_text, "long");
    EXPECT_EQ(page->records[0].asr_elapsed_ms, INT64_MAX);
    EXPECT_EQ(page->records[0].polish_elapsed_ms, INT64_MAX);
    // The same millisecond: the later insert first.
    EXPECT_EQ(page->records[1].raw_text, "second");
    const auto& first = page->records[2];
    EXPECT_EQ(first.raw_text, "first");
    EXPECT_EQ(first.polished_text, "first!");
    EXPECT_EQ(first.audio_path, "/rec/a.wav");
    EXPECT_EQ(first.asr_elapsed_ms, 12);
    EXPECT_EQ(first.polish_elapsed_ms, 0);
    // 999 ms past a second shows that second.
    EXPECT_EQ(first.recognized_at, "1970-01-01 00:00:01");
    EXPECT_GT(page->records[1].id, first.id);
}

TEST_F(History, TimeBeyondTheCalendarFailsTheInsert) {
    // Clamped to the largest signed value, which SQLite cannot turn into a date: the local
    // time column stays empty and the row is refused rather than stored half-filled.
    auto inserted = history::insert_record({.audio_path = "/a.wav",
                                            .raw_text = "a",
                                            .polished_text = "a",
                                            .recognized_at_unix_ms = UINT64_MAX});
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().top(), "插入识别记录失败");
    EXPECT_EQ(*history::count_records(), 0u);
}

TEST_F(History, StoredLocalTimeSurvivesTimeZoneChange) {
    set_time_zone("UTC-08:00");
    insert(0);
    set_time_zone("UTC");
    auto page = history::list_recent_page(std::nullopt, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->records.at(0).recognized_at, "1970-01-01 08:00:00");
}

TEST_F(History, NonUtf8PathBytesBecomeReplacementCharacters) {
    insert(1, "x", fs::path("/rec/caf\xe9-\xe2\x82.wav"));
    auto page = history::list_recent_page(std::nullopt, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->records.at(0).audio_path, "/rec/caf\xEF\xBF\xBD-\xEF\xBF\xBD.wav");
}

TEST(Schema, OnlyDictionaryConnectionsEnforceForeignKeys) {
    auto foreign_keys = [](core::Result<db::Connection> connection) {
        EXPECT_TRUE(connection);
        auto pragma = connection->prepare("PRAGMA foreign_keys;");
        EXPECT_TRUE(pragma && *pragma->step());
        return pragma->column_int64(0);
    };
    EXPECT_EQ(foreign_keys(dictionary::open_connection()), 1);
    EXPECT_EQ(foreign_keys(history::open_connection()), 0);
}

// Another program holding the write lock (the sqlite3 shell in a transaction, a backup tool):
// the dictation's insert waits for it as long as a connection would, 5 s, and fails busy;
// meanwhile the settings window's reads do not wait behind it.
TEST_F(History, AnotherProgramsWriteLockDelaysOnlyTheWrite) {
    using namespace std::chrono;
    insert(1);
    auto holder = db::open_app_database();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->execute_batch(
        "BEGIN IMMEDIATE; UPDATE recognition_history SET raw_text = raw_text;"));

    std::atomic<bool> done = false;
    core::Status blocked;
    steady_clock::duration waited{};
    std::thread writer([&] {
        const auto started = steady_clock::now();
        blocked =
            history::insert_record({.audio_path = "/r.wav", .raw_text = "w", .polished_text = "w"});
        waited = steady_clock::now() - started;
        done = true;
    });
    steady_clock::duration longest{};
    int reads = 0;
    while (!done) {
        const auto started = steady_clock::now();
        auto page = history::list_recent_page(std::nullopt, 100);
        longest = std::max(longest, steady_clock::now() - started);
        ASSERT_TRUE(page) << page.error().chain();
        EXPECT_EQ(page->records.size(), 1u);
        ++reads;
    }
    writer.join();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().top(), "插入识别记录失败");
    EXPECT_NE(blocked.error().root().find("locked"), std::string::npos) << blocked.error().chain();
    EXPECT_GE(waited, milliseconds(4500));
    EXPECT_LT(waited, milliseconds(9000));
    EXPECT_GT(reads, 10);
    // A read that waited for the write would take about the write's 5 s; a read on a loaded
    // machine, in the checked build, took up to 500 ms.
    EXPECT_LT(longest, milliseconds(2500)) << "a read waited for the write";

    ASSERT_TRUE(holder->execute_batch("COMMIT;"));
    insert(2);
    EXPECT_EQ(*history::count_records(), 2u);
}

namespace {

fs::path data_dir() {
    return test::home() / ".local/share/sonvik";
}

// The files kept aside in the data folder, with their contents.
std::vector<std::pair<std::string, std::string>> kept_aside() {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& entry : fs::directory_iterator(data_dir()))
        if (entry.path().filename().string().starts_with("history.sqlite3.damaged-"))
            kept.emplace_back(entry.path().filename().string(), test::read_file(entry.path()));
    return kept;
}

std::vector<std::string> notices() {
    std::vector<std::string> told;
    while (auto notice = db::take_notice())
        told.push_back(std::move(*notice));
    return told;
}

// Puts `bytes` in place of the database file, as a new file: as found at the next start.
void replace_database(const std::string& bytes) {
    const fs::path staged = data_dir() / "replacement";
    test::write_file(staged, bytes);
    fs::rename(staged, db::database_path());
}

}  // namespace

// A database file of random bytes, or one cut short: it is kept aside under a new name (never
// deleted), the user is told once, and a fresh file takes history rows and dictionary entries
// again, at start-up as in the middle of the run.
TEST(DamagedDatabase, IsKeptAsideAndAFreshOneTakesTheRowsAgain) {
    for (const bool cut_short : {false, true}) {
        SCOPED_TRACE(cut_short ? "cut short" : "random bytes");
        fs::remove_all(data_dir());
        history::ensure_db_exists();
        dictionary::ensure_db_exists();
        std::string damaged;
        if (cut_short) {
            {
                auto connection = db::open_app_database();
                ASSERT_TRUE(connection->execute_batch(
                    R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
                       INSERT INTO recognition_history (audio_path, raw_text, polished_text,
                           recognized_at_unix_ms, recognized_at, asr_elapsed_ms, polish_elapsed_ms)
                       SELECT '/r.wav', printf('%.500c', 'x'), 'x', 1000 + i, '', 1, 0 FROM n;)"));
            }
            damaged = test::read_file(db::database_path());
            damaged.resize(damaged.size() / 2);
        } else {
            damaged.resize(64 * 1024);
            uint32_t seed = 7;
            for (char& c : damaged)
                c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
        }
        replace_database(damaged);
        (void)notices();

        // The start-up's schema creation on a file cut short still works on what is left, so
        // the damage shows with the first read or write that meets it.
        history::ensure_db_exists();
        dictionary::ensure_db_exists();
        auto listed = history::list_recent_page(std::nullopt, 1000);
        insert(5000, "after");
        listed = history::list_recent_page(std::nullopt, 1000);
        ASSERT_TRUE(listed) << listed.error().chain();
        ASSERT_EQ(listed->records.size(), 1u);
        EXPECT_EQ(listed->records[0].raw_text, "after");
        auto created = dictionary::create_entry("Sonvik", {"松维克"});
        EXPECT_TRUE(created) << created.error().chain();
        EXPECT_EQ(dictionary::list_entries()->size(), 1u);

        const auto kept = kept_aside();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].second, damaged) << "the damaged file is kept as it was";
        const auto told = notices();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], "识别记录数据库已损坏，已新建；原文件保留为 " + kept[0].first);
    }
}

// A file that a newer version wrote (its schema version is beyond this program's) is left as
// it is: operations fail and say so, and the user is told its name once.
TEST(DamagedDatabase, AFileOfANewerVersionIsLeftUntouchedAndNamed) {
    history::ensure_db_exists();
    insert(1000);
    {
        auto connection = db::open_app_database();
        ASSERT_TRUE(connection->execute_batch("PRAGMA user_version = 3;"));
    }
    const std::string newer = test::read_file(db::database_path());
    replace_database(newer);
    (void)notices();

    auto inserted =
        history::insert_record({.audio_path = "/b.wav", .raw_text = "b", .polished_text = "b"});
    ASSERT_FALSE(inserted);
    EXPECT_NE(inserted.error().chain().find("更新版本"), std::string::npos)
        << inserted.error().chain();
    EXPECT_FALSE(history::count_records());
    EXPECT_EQ(test::read_file(db::database_path()), newer);
    EXPECT_TRUE(kept_aside().empty());
    const auto told = notices();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "识别记录数据库来自更新版本的 Sonvik，未作改动: history.sqlite3");
}

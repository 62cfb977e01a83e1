/*
 * Checks the built-in preset table, then imports presets by key into a real dictionary database
 * and reads the rows back. The table checks need no database; the fixture tests make sure one
 * exists, set up rows through the public calls or raw SQL, import, and compare the outcome and the
 * listing. The three outcome numbers count entries created, aliases added to existing entries, and
 * selected presets that changed nothing. An import is all or nothing, so the failure tests look at
 * what is left in the table afterwards.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "dictionary/dictionary.h"
#include "dictionary/presets.h"
#include "support/test_home.h"
#include "unit/dictionary_test_util.h"

using namespace sonvik;
using dictionary::DICTIONARY_PRESET_LIBRARIES;
using dictionary::PresetImportOutcome;
using Strings = std::vector<std::string>;

namespace {

// Keys come out in table order, library by library. The newest-first check after a full import
// depends on this order.
Strings all_keys() {
    Strings keys;
    for (const auto& library : DICTIONARY_PRESET_LIBRARIES) {
        for (const auto& entry : library.entries)
            keys.emplace_back(entry.key);
    }
    return keys;
}

class DictionaryPresets : public ::testing::Test {
protected:
    void SetUp() override { dictionary::ensure_db_exists(); }

    static void create(const std::string& term, const Strings& aliases = {}) {
        auto created = dictionary::create_entry(term, aliases);
        // ASSERT_TRUE returns from this helper alone; the calling test carries on. It needs a void
        // function, so the helpers that return a value use EXPECT_TRUE.
        ASSERT_TRUE(created) << created.error().chain();
    }

    static PresetImportOutcome import(const Strings& keys) {
        auto outcome = dictionary::import_preset_entries_by_keys(keys);
        EXPECT_TRUE(outcome) << outcome.error().chain();
        // No test expects 99, so a failed import also fails the comparison, and the missing value
        // is not dereferenced.
        return outcome ? *outcome : PresetImportOutcome{99, 99, 99};
    }

    static std::vector<dictionary::DictionaryEntry> list() {
        auto entries = dictionary::list_entries();
        EXPECT_TRUE(entries) << entries.error().chain();
        return entries ? *entries : std::vector<dictionary::DictionaryEntry>{};
    }

    // A missing term gives a default entry, so a test sees it as a mismatch in the fields it
    // compares.
    static dictionary::DictionaryEntry find(const std::string& term) {
        for (auto& entry : list()) {
            if (entry.term == term)
                return entry;
        }
        return {};
    }
};

}  // namespace

TEST(DictionaryPresetTable, SixLibrariesOfSevenWords) {
    Strings libraries;
    for (const auto& library : DICTIONARY_PRESET_LIBRARIES) {
        libraries.emplace_back(library.key);
        for (const auto& entry : library.entries) {
            EXPECT_TRUE(entry.key.starts_with(std::string(library.key) + ":")) << entry.key;
            EXPECT_FALSE(entry.description.empty()) << entry.key;
            // Presets must pass the same check as typed input, which refuses a blank term or an
            // alias that normalizes to the term itself.
            EXPECT_TRUE(dictionary::prepare_entry_input(
                std::string(entry.term), Strings(entry.aliases.begin(), entry.aliases.end())))
                << entry.key;
        }
    }
    EXPECT_EQ(libraries,
              (Strings{"coding", "research", "ai", "product", "meetings", "operations"}));
    const auto keys = all_keys();
    EXPECT_EQ(keys.size(), 42u);
    // The set drops repeats, so 42 here as well means no key occurs twice.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 42u);

    const auto& ai = DICTIONARY_PRESET_LIBRARIES[2];
    EXPECT_EQ(ai.title, "AI / LLM");
    EXPECT_EQ(ai.description, "偏提示词、推理和模型能力讨论的常见术语。");
    const auto& github = DICTIONARY_PRESET_LIBRARIES[0].entries[1];
    EXPECT_EQ(github.key, "coding:github");
    EXPECT_EQ(github.term, "GitHub");
    EXPECT_EQ(github.aliases[1], "代码托管 github");
    EXPECT_EQ(github.description, "代码托管平台和仓库讨论高频词");
    const auto& last = DICTIONARY_PRESET_LIBRARIES[5].entries[6];
    EXPECT_EQ(last.key, "operations:escalation");
    EXPECT_EQ(last.aliases[0], "升级处理");
}

TEST_F(DictionaryPresets, ImportingEverythingTwice) {
    EXPECT_EQ(import(all_keys()), (PresetImportOutcome{42, 0, 0}));
    auto entries = list();
    ASSERT_EQ(entries.size(), 42u);
    // The last key is operations:escalation.
    EXPECT_EQ(entries[0].term, "Escalation");  // the last imported first
    for (const auto& entry : entries) {
        // Both aliases survive in all 42 entries, so no preset takes a word that another one
        // needs.
        EXPECT_EQ(entry.aliases.size(), 2u) << entry.term;
        EXPECT_TRUE(entry.enabled);
    }
    EXPECT_EQ(find("GitHub").aliases, (Strings{"git hub", "代码托管 github"}));
    EXPECT_EQ(import(all_keys()), (PresetImportOutcome{0, 0, 42}));
    EXPECT_EQ(list().size(), 42u);
}

TEST_F(DictionaryPresets, MergesIntoAnExistingEntry) {
    create("GitHub");
    create("API");
    create("Other");
    const int64_t github = find("GitHub").id;
    const int64_t api = find("API").id;
    ASSERT_TRUE(dictionary::set_entry_enabled(api, false));
    // Old update times let the import's new time decide the order. Otherwise Other, with the
    // highest id, could win a tie within one millisecond.
    test::dictionary_sql("UPDATE dictionary_entries SET match_count = 4, updated_at_unix_ms = 1;");

    // The repeated key counts once and the unknown one not at all. The 2 is GitHub's two new
    // aliases, not two entries.
    EXPECT_EQ(import({"coding:github", "coding:github", "nope"}), (PresetImportOutcome{0, 2, 0}));
    auto entries = list();
    EXPECT_EQ(entries[0].id, github);  // moved to the top, same id and hits
    EXPECT_EQ(entries[0].aliases, (Strings{"git hub", "代码托管 github"}));
    EXPECT_EQ(entries[0].match_count, 4);

    // Merging adds aliases to a disabled entry without switching it back on.
    EXPECT_EQ(import({"coding:api"}), (PresetImportOutcome{0, 2, 0}));
    auto disabled = find("API");
    EXPECT_FALSE(disabled.enabled);
    EXPECT_EQ(disabled.aliases, (Strings{"a p i", "api 接口"}));
}

TEST_F(DictionaryPresets, CollisionsWithOtherEntries) {
    create("Git Hub");
    // "Git Hub" normalizes to "git hub", one of the preset's aliases. The term "github" is still
    // free, so the entry is created without that alias.
    EXPECT_EQ(import({"coding:github"}), (PresetImportOutcome{1, 0, 0}));
    EXPECT_EQ(find("GitHub").aliases, Strings{"代码托管 github"});

    create("OpenAI", {"ChatGPT"});
    // Here the preset's term is already an alias of OpenAI, so the whole preset is skipped.
    EXPECT_EQ(import({"coding:chatgpt"}), (PresetImportOutcome{0, 0, 1}));

    // A merge leaves out an alias that belongs to another entry.
    create("Token");
    create("Tokens Inc", {"tokens"});
    EXPECT_EQ(import({"ai:token"}), (PresetImportOutcome{0, 1, 0}));
    EXPECT_EQ(find("Token").aliases, Strings{"上下文 token"});
}

TEST_F(DictionaryPresets, NothingSelectedLeavesTheDatabaseAlone) {
    const auto data = test::home() / "data";
    // A plain file now sits where the data folder belongs, so opening the database there fails.
    test::write_file(data / "sonvik", "not a folder");
    test::set_env("XDG_DATA_HOME", data.c_str());
    EXPECT_EQ(import({}), (PresetImportOutcome{0, 0, 0}));
    // A library key alone selects nothing. These imports succeed because they finish before the
    // database is needed; the valid key below does fail.
    EXPECT_EQ(import({"coding", "nope:x", ""}), (PresetImportOutcome{0, 0, 0}));
    EXPECT_FALSE(dictionary::import_preset_entries_by_keys({"coding:api"}));
}

TEST_F(DictionaryPresets, AFailedInsertUndoesTheWholeImport) {
    test::dictionary_sql(
        "CREATE TRIGGER refuse BEFORE INSERT ON dictionary_entries WHEN NEW.term = 'TypeScript'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto imported = dictionary::import_preset_entries_by_keys(all_keys());
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().top(), "创建预设词条“TypeScript”失败");
    EXPECT_NE(imported.error().chain().find("refused"), std::string::npos);
    // Presets inserted before TypeScript was refused are rolled back too.
    EXPECT_TRUE(list().empty());

    create("GitHub");
    test::dictionary_sql(
        "CREATE TRIGGER refuse_merge BEFORE UPDATE ON dictionary_entries"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto merged = dictionary::import_preset_entries_by_keys({"coding:chatgpt", "coding:github"});
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().top(), "更新预设词条“GitHub”失败");
    // The GitHub created by hand is the one row left, so no ChatGPT row outlives the refused
    // merge.
    EXPECT_EQ(list().size(), 1u);
}

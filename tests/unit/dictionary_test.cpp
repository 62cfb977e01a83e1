/*
 * Covers the dictionary from text handling up to storage. The first tests feed plain functions
 * that normalize terms, split and validate aliases and write them as JSON; the last one reads
 * alias JSON back. The fixture tests between them run create, update, enable, delete and list
 * against a real database, and use raw SQL for states those calls do not produce, such as old
 * timestamps, damaged alias columns and a dropped table. Normalized text ties it together:
 * duplicates and conflicts are judged on it, while the spelling the user typed is what gets
 * stored.
 */
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "dictionary/dictionary.h"
#include "support/test_home.h"

using namespace sonvik;
using Strings = std::vector<std::string>;

// Letters are lowered, a run of other characters becomes one space, and the ends are trimmed.
// "Git-Hub!!" turns its hyphen into a space and loses the trailing marks, giving "git hub". Text
// without any word character ends up empty, which callers treat as blank.
TEST(NormalizeTerm, Table) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Git-Hub!!", "git hub"},
        {"ChatGPT", "chatgpt"},
        {"Node.js", "node js"},
        {"R&D", "r d"},
        {"向量嵌入", "向量嵌入"},
        {"!!?…", ""},
        {"", ""},
        {"\xC3\xA9tude", "\xC3\xA9tude"},            // precomposed é
        {"e\xCC\x81tude", "e tude"},                 // e + combining acute: not Alphabetic
        {"\xC4\xB0", "i\xCC\x87"},                   // İ lowers to i + combining dot above
        {"  a\xE3\x80\x80\xE3\x80\x80 b  ", "a b"},  // ideographic spaces separate
        {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3",
         "\xEF\xBD\x81\xEF\xBD\x82\xEF\xBD\x83"},  // ＡＢＣ → ａｂｃ
        {"Ⅻ ½ ٣", "ⅻ ½ ٣"},                        // Nl, No, Nd are word characters
        {"中文，English。日本語", "中文 english 日本語"},
        {"😀GPT-4😀", "gpt 4"},
        {"ΣΑΣ", "σασ"},  // no context: every sigma maps alike
        {"a\xFF"
         "b",
         "a b"},  // a stray byte separates
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(dictionary::normalize_term(input), expected) << input;
    }
}

TEST(ParseAliasesInput, SplitsTrimsAndDropsDuplicates) {
    // Commas and semicolons split in both ASCII and full-width form. "git hub" and "Git-Hub"
    // normalize alike, so the first spelling stays and the second is dropped, as is the blank
    // piece.
    EXPECT_EQ(dictionary::parse_aliases_input("git hub，Git-Hub；github;  ;代码托管"),
              (Strings{"git hub", "github", "代码托管"}));
    // A newline splits too, and the carriage return before it is trimmed away. The mark "、" does
    // not split, so "c、d e" stays whole. "--" normalizes to nothing and is dropped.
    EXPECT_EQ(dictionary::parse_aliases_input(" a \r\nb,c、d e;--;"),
              (Strings{"a", "b", "c、d e"}));
    EXPECT_TRUE(dictionary::parse_aliases_input("").empty());
}

TEST(PrepareEntryInput, ValidatesTermAndAliases) {
    // "" and "?!" normalize to nothing, and "gpt" repeats "GPT", so two aliases remain. "chat gpt"
    // is allowed beside "chatgpt" because the space makes it a different value. The two alias
    // lists stay in step, index by index.
    auto chat =
        dictionary::prepare_entry_input("  ChatGPT  ", {" GPT ", "", "?!", "gpt", "chat gpt"});
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->term, "ChatGPT");
    EXPECT_EQ(chat->normalized_term, "chatgpt");
    EXPECT_EQ(chat->aliases, (Strings{"GPT", "chat gpt"}));
    EXPECT_EQ(chat->normalized_aliases, (Strings{"gpt", "chat gpt"}));

    // The check is on the normalized term, so punctuation alone is as blank as an empty string.
    for (const char* blank : {"", "   ", "--!!"}) {
        auto input = dictionary::prepare_entry_input(blank, {});
        ASSERT_FALSE(input);
        EXPECT_EQ(input.error().chain(), "词条不能为空");
    }
    // "a-p-i" normalizes to "a p i", which differs from "api".
    EXPECT_TRUE(dictionary::prepare_entry_input("API", {"a-p-i"}));
    // "Api" does normalize to the term. Unlike a blank or repeated alias, it is not dropped
    // quietly but refuses the whole input.
    auto same = dictionary::prepare_entry_input("API", {"a-p-i", "Api"});
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().chain(), "别名不能和标准词相同");
}

TEST(SerializeAliases, CompactJsonWithUtf8Kept) {
    EXPECT_EQ(*dictionary::serialize_aliases({"git hub", "代码托管 github", "say \"hi\""}),
              R"(["git hub","代码托管 github","say \"hi\""])");
    EXPECT_EQ(*dictionary::serialize_aliases({}), "[]");
    // The byte 0xFF cannot occur in UTF-8, so there is no valid JSON string for it and the caller
    // gets an error.
    auto bad = dictionary::serialize_aliases({"\xFF"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().top(), "序列化词典别名失败");
}

namespace {

// Fixture for tests that need the database. Its helpers are static, so lambdas in the tests can
// call them without a capture.
class Dictionary : public ::testing::Test {
protected:
    void SetUp() override { dictionary::ensure_db_exists(); }

    static std::vector<dictionary::DictionaryEntry> list() {
        auto entries = dictionary::list_entries();
        EXPECT_TRUE(entries) << entries.error().chain();
        return entries ? *entries : std::vector<dictionary::DictionaryEntry>{};
    }

    static void create(const std::string& term, const Strings& aliases = {}) {
        auto created = dictionary::create_entry(term, aliases);
        ASSERT_TRUE(created) << created.error().chain();
    }

    // Goes around the dictionary calls to plant state directly, on a connection of its own that
    // closes when the helper returns. A failed assertion ends the helper, not the test.
    static void sql(db::Sql statement) {
        auto connection = dictionary::open_connection();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->execute_batch(statement));
    }
};

}  // namespace

TEST_F(Dictionary, CreateStoresTrimmedTermAndListsNewestFirst) {
    create("  ChatGPT  ");
    create("GitHub", {"git hub", "代码托管 github"});
    auto entries = list();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].term, "GitHub");  // same millisecond possible: the higher id first
    EXPECT_EQ(entries[0].aliases, (Strings{"git hub", "代码托管 github"}));
    EXPECT_TRUE(entries[0].enabled);
    EXPECT_EQ(entries[0].match_count, 0);
    EXPECT_FALSE(entries[0].last_matched_at);
    EXPECT_EQ(entries[1].term, "ChatGPT");

    auto connection = dictionary::open_connection();
    // load_entries returns the stored form, which carries the normalized term, in the same order
    // as the listing.
    auto stored = dictionary::load_entries(*connection);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at(1).normalized_term, "chatgpt");
    // Reads the raw column, so the exact JSON text on disk is pinned and not just what the parser
    // makes of it.
    auto json =
        connection->prepare("SELECT aliases_json FROM dictionary_entries WHERE term = 'GitHub';");
    ASSERT_TRUE(*json->step());
    EXPECT_EQ(*json->column_text(0), R"(["git hub","代码托管 github"])");
}

TEST_F(Dictionary, ConflictMessages) {
    create("GitHub", {"git hub"});
    create("Old");
    // Index 0 is Old, created last.
    ASSERT_TRUE(dictionary::set_entry_enabled(list().at(0).id, false));  // disabled still blocks
    // The message depends on what clashed: the term or an alias, with another entry's term or one
    // of its aliases. Alias messages quote the normalized form, so "GITHUB" is reported as
    // "github".
    const std::vector<std::pair<std::pair<std::string, Strings>, std::string>> cases{
        {{"github", {}}, "该词条已存在"},
        {{"Git Hub", {}}, "该词条已被其他词条作为别名使用"},
        {{"GitLab", {"GITHUB"}}, "别名“github”已被其他词条占用"},
        {{"GitLab", {"Git-Hub"}}, "别名“git hub”已存在"},
        {{"OLD!", {}}, "该词条已存在"},
        {{"New", {"old"}}, "别名“old”已被其他词条占用"},
    };
    for (const auto& [input, message] : cases) {
        auto created = dictionary::create_entry(input.first, input.second);
        ASSERT_FALSE(created) << input.first;
        EXPECT_EQ(created.error().chain(), message) << input.first;
    }
    // Refused input leaves no row behind.
    EXPECT_EQ(list().size(), 2u);
}

TEST_F(Dictionary, UpdateKeepsItsOwnValuesButNotOthers) {
    create("GitHub", {"git hub"});
    create("GitLab");
    auto entries = list();
    int64_t gitlab = entries[0].id;
    int64_t github = entries[1].id;
    // Pushes both rows back to the same old time, so a later edit clearly outranks the untouched
    // one, and gives the counters values that an edit must preserve.
    sql("UPDATE dictionary_entries SET match_count = 3, last_matched_at_unix_ms = 1000, "
        "updated_at_unix_ms = 1;");

    // An entry is left out of its own conflict check; otherwise saving it unchanged would clash
    // with itself.
    ASSERT_TRUE(dictionary::update_entry(github, "GitHub", {"git hub"}));
    auto taken = dictionary::update_entry(github, "gitlab", {});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().chain(), "该词条已存在");

    // The term is trimmed, and "GH" repeats "gh" once normalized, so one alias is stored.
    ASSERT_TRUE(dictionary::update_entry(github, " Git Hub Inc ", {"gh", "GH"}));
    entries = list();
    EXPECT_EQ(entries[0].id, github);  // edited: moves to the top
    EXPECT_EQ(entries[0].term, "Git Hub Inc");
    EXPECT_EQ(entries[0].aliases, Strings{"gh"});
    EXPECT_EQ(entries[0].match_count, 3);
    EXPECT_TRUE(entries[0].last_matched_at);
    EXPECT_EQ(entries[1].id, gitlab);

    // An unknown id matches no row. That counts as success and does not create an entry.
    EXPECT_TRUE(dictionary::update_entry(9999, "Nobody", {}));
    EXPECT_EQ(list().size(), 2u);
}

TEST_F(Dictionary, EnableDeleteAndHitTimes) {
    // Hit times are shown in local time, so the zone is fixed for the expected text. TZ belongs to
    // the whole process and would outlast this test, and tzset makes the C library read it again.
    test::set_env("TZ", "UTC");
    ::tzset();
    create("A");
    create("B");
    // 999 ms past a whole second shows that second.
    sql("UPDATE dictionary_entries SET match_count = 2, last_matched_at_unix_ms = 86401999 WHERE "
        "term = 'A';");
    auto find = [](const std::string& term) {
        for (auto& entry : list()) {
            if (entry.term == term)
                return entry;
        }
        return dictionary::DictionaryEntry{};
    };
    int64_t a = find("A").id;
    ASSERT_TRUE(dictionary::set_entry_enabled(a, false));
    auto disabled = find("A");
    EXPECT_FALSE(disabled.enabled);
    EXPECT_EQ(disabled.match_count, 2);
    // 86401999 ms is 86401 whole seconds, one day and one second after the epoch; the 999 ms are
    // cut, not rounded up. Disabling the entry left its hit data alone.
    EXPECT_EQ(disabled.last_matched_at, "1970-01-02 00:00:01");
    EXPECT_FALSE(find("B").last_matched_at);

    EXPECT_TRUE(dictionary::set_entry_enabled(a, true));
    EXPECT_TRUE(find("A").enabled);
    // As with updates, an id that matches no row is not an error.
    EXPECT_TRUE(dictionary::set_entry_enabled(12345, true));
    EXPECT_TRUE(dictionary::delete_entry(a));
    // Deleting an entry that is already gone succeeds, so a repeated request does no harm.
    EXPECT_TRUE(dictionary::delete_entry(a));
    auto entries = list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].term, "B");
    test::set_env("TZ", nullptr);
    ::tzset();
}

TEST_F(Dictionary, DisablingMovesToTheTop) {
    // Fixed times make B the newer row at the start, without depending on the clock.
    sql("INSERT INTO dictionary_entries (term, normalized_term, created_at_unix_ms, "
        "updated_at_unix_ms)"
        " VALUES ('A', 'a', 1, 1), ('B', 'b', 2, 2);");
    auto entries = list();
    ASSERT_EQ(entries[0].term, "B");
    // Index 1 is A. Disabling stamps it with the current time, far above 2, so it passes B despite
    // its lower id.
    ASSERT_TRUE(dictionary::set_entry_enabled(entries[1].id, false));
    entries = list();
    EXPECT_EQ(entries[0].term, "A");
    EXPECT_FALSE(entries[0].enabled);
}

TEST_F(Dictionary, UnreadableAliasColumnsListWithoutAliases) {
    // The three columns hold an object, an array with a number in it, and text that is not JSON.
    // Update times 3, 2 and 1 fix the listing order as O, N, T for the index checks below.
    sql("INSERT INTO dictionary_entries (term, normalized_term, aliases_json, enabled, "
        "created_at_unix_ms, updated_at_unix_ms)"
        " VALUES ('O', 'o', '{\"a\":1}', 7, 1, 3), ('N', 'n', '[\"x\", 2]', 0, 1, 2), ('T', 't', "
        "'not json', 1, 1, 1);");
    auto entries = list();
    ASSERT_EQ(entries.size(), 3u);
    // One wrong element discards the whole list: N does not keep its "x". A damaged column costs
    // the entry its aliases but does not make the listing fail.
    for (const auto& entry : entries)
        EXPECT_TRUE(entry.aliases.empty()) << entry.term;
    EXPECT_TRUE(entries[0].enabled);  // any non-zero value
    EXPECT_FALSE(entries[1].enabled);
}

TEST_F(Dictionary, HasConflictingNormalizedValue) {
    // Works on entries in memory. Aliases are normalized during the comparison, so "Git-Hub"
    // matches "git hub".
    std::vector<dictionary::StoredEntry> entries(2);
    entries[0].normalized_term = "github";
    entries[0].aliases = {"Git-Hub"};
    entries[1].normalized_term = "gitlab";
    EXPECT_TRUE(dictionary::has_conflicting_normalized_value(entries, std::nullopt, "git hub"));
    // The second argument is the position of an entry to skip, as when it is being edited.
    // Skipping position 0 frees "git hub", but "gitlab" at position 1 still conflicts.
    EXPECT_FALSE(dictionary::has_conflicting_normalized_value(entries, 0, "git hub"));
    EXPECT_TRUE(dictionary::has_conflicting_normalized_value(entries, 0, "gitlab"));
    EXPECT_FALSE(dictionary::has_conflicting_normalized_value({}, std::nullopt, "x"));
}

TEST_F(Dictionary, DatabaseErrorsCarryTheOperationContext) {
    // With the table gone, the calls below fail inside SQLite. The top of the error names the
    // operation, and the chain also holds SQLite's own message.
    sql("DROP TABLE dictionary_entries;");
    auto listed = dictionary::list_entries();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().top(), "准备查询词典失败");
    EXPECT_NE(listed.error().chain().find("no such table"), std::string::npos);
    auto created = dictionary::create_entry("X", {});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().top(), "准备查询词典失败");  // the conflict check reads first
    EXPECT_EQ(dictionary::delete_entry(1).error().top(), "删除词典词条失败");
    EXPECT_EQ(dictionary::set_entry_enabled(1, true).error().top(), "更新词典启用状态失败");
}

TEST_F(Dictionary, UniqueIndexIsTheLastGuardForTheTerm) {
    // The trigger adds a row with the normalized term "x" after the conflict check has passed but
    // before the real insert, much as a second writer could. Its own row has the term "x!", so the
    // WHEN condition does not match it again.
    sql("CREATE TRIGGER sneak BEFORE INSERT ON dictionary_entries WHEN NEW.term = 'X' BEGIN"
        " INSERT INTO dictionary_entries (term, normalized_term, created_at_unix_ms, "
        "updated_at_unix_ms)"
        " VALUES ('x!', 'x', 0, 0); END;");
    auto created = dictionary::create_entry("X", {});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().top(), "创建词典词条失败");
    // The index on the normalized term refuses the insert, and the failure comes back as an
    // ordinary error.
    EXPECT_NE(created.error().chain().find("UNIQUE"), std::string::npos);
}

TEST(ParseAliasesJson, CompactAndGeneralFormsReadAlike) {
    const std::vector<std::pair<std::string, Strings>> cases{
        {R"([])", {}},
        {R"(["git hub","代码托管 github"])", {"git hub", "代码托管 github"}},
        {R"([ "a" , "b" ])", {"a", "b"}},
        {R"(["say \"hi\"","\u00e9"])", {"say \"hi\"", "\xC3\xA9"}},
        {R"([""])", {""}},
        {R"(["a",])", {}},
        {R"(["a"]x)", {}},
        {R"(["a")", {}},
        {R"(["a"],)", {}},
        {"[\"a\xFF\"]", {}},         // not UTF-8
        {"[\"a\tb\"]", {}},          // a raw control character is not JSON
        {"[\"\xED\xA0\x80\"]", {}},  // an encoded surrogate
        {R"(["a",1])", {}},
        {R"({"a":1})", {}},
        {"", {}},
    };
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(dictionary::parse_aliases_json(json), expected) << json;
}

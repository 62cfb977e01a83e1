/*
 * Checks how dictionary terms and aliases are found in a transcript: splitting it into tokens,
 * collecting candidates, choosing among overlapping ones, and counting the resulting hits in the
 * database. Small tests call single steps on literal text, while the fixture's tests go through
 * the real database with four sample entries. The later tests change the table through the program
 * or a second connection, then compare the kept index with from_scratch, which reads and matches
 * everything anew, and the conflict check with clash_from_scratch. Offsets are in bytes, and an
 * end lies just past the last byte.
 */
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "dictionary/dictionary.h"
#include "dictionary/learning.h"
#include "dictionary/matching.h"
#include "support/test_home.h"
#include "unit/dictionary_test_util.h"

using namespace sonvik;
using dictionary::DictionaryHit;
using dictionary::DictionaryMatchType;
using dictionary::MatchCandidate;
using Strings = std::vector<std::string>;

namespace {

constexpr auto EXACT = DictionaryMatchType::Exact;
constexpr auto FUZZY = DictionaryMatchType::FuzzyAbbreviation;

using Hit = std::tuple<std::string, std::string, DictionaryMatchType>;

// Leaves the entry id out, so expected hits can be written down without knowing which ids the
// database gave.
std::vector<Hit> shown(const std::vector<DictionaryHit>& hits) {
    std::vector<Hit> out;
    for (const auto& hit : hits)
        out.emplace_back(hit.term, hit.matched_text, hit.match_type);
    return out;
}

using Spans = std::vector<std::tuple<size_t, size_t, DictionaryMatchType>>;

// Occurrences of one variant, as (start, end, type).
Spans spans(const std::string& transcript, const std::string& variant,
            const std::string& term = "T") {
    // Entry id 1 and the alias flag false are fixed fillers, since the callers compare just the
    // place and type of a match.
    std::vector<MatchCandidate> out;
    dictionary::collect_candidates_for_variant(transcript, dictionary::tokenize(transcript), 1,
                                               term, variant, dictionary::normalize_term(variant),
                                               false, out);
    Spans result;
    for (const auto& c : out) {
        // The matched text has to be the transcript's own bytes at that place, with their capitals
        // and signs, and not the normalized form.
        EXPECT_EQ(c.matched_text, transcript.substr(c.start, c.end - c.start));
        result.emplace_back(c.start, c.end, c.match_type);
    }
    return result;
}

class DictionaryMatching : public ::testing::Test {
protected:
    void SetUp() override {
        dictionary::ensure_db_exists();
        // Created oldest first, so they load as GitHub, API, JSON, Prompt.
        create("Prompt", {"提示词", "prompt 模板"});
        create("JSON", {"j son", "json 文件"});
        create("API", {"a p i", "api 接口"});
        create("GitHub", {"git hub", "代码托管 github"});
    }

    static void create(const std::string& term, const Strings& aliases = {}) {
        auto created = dictionary::create_entry(term, aliases);
        ASSERT_TRUE(created) << created.error().chain();
    }

    // Returns the final hits, after overlapping candidates have been dropped;
    // collect_match_candidates shows the stage before that.
    static std::vector<Hit> hits(const std::string& transcript) {
        auto found = dictionary::collect_polish_candidates(transcript);
        EXPECT_TRUE(found) << found.error().chain();
        return found ? shown(*found) : std::vector<Hit>{};
    }

    static int64_t id_of(const std::string& term) {
        auto entries = dictionary::list_entries();
        for (const auto& entry : *entries) {
            if (entry.term == term)
                return entry.id;
        }
        // SQLite hands out ids from 1 here, so -1 fits no row.
        return -1;
    }
};

}  // namespace

// Only ASCII letters and digits form tokens, and they come out in lower case. The Chinese
// character takes bytes 8 to 10, so x1Y starts at 11. The full-width letters give nothing, and the
// two bytes of the accented letter end at 27, where "tude" begins.
TEST(Tokenize, AsciiRunsWithByteOffsets) {
    const std::string text = "Git-Hub 中x1Y ＡＰＩ étude";
    const std::vector<dictionary::TextToken> expected{
        {"git", 0, 3}, {"hub", 4, 7}, {"x1y", 11, 14}, {"tude", 27, 31}};
    EXPECT_EQ(dictionary::tokenize(text), expected);
    EXPECT_TRUE(dictionary::tokenize("，。 中文").empty());
}

TEST(CollectCandidatesForVariant, TokenWindowsAndVerbatimSearch) {
    // Windows: every matching window, overlapping ones included, reported as written.
    EXPECT_EQ(spans("a a a", "a a"), (Spans{{0, 3, EXACT}, {2, 5, EXACT}}));
    // The words of the variant need not be separated by a space in the transcript: "Git-Hub" gives
    // the tokens git and hub, and the span runs from the first token's start to the last one's
    // end, hyphen included.
    EXPECT_EQ(spans("push to Git-Hub!", "git hub"), (Spans{{8, 15, EXACT}}));
    EXPECT_TRUE(spans("github", "git hub").empty());
    EXPECT_TRUE(spans("one", "one two").empty());  // fewer tokens than words
    // Verbatim: case counts, no word boundaries, no overlap.
    EXPECT_EQ(spans("哈哈哈哈哈", "哈哈"), (Spans{{0, 6, EXACT}, {6, 12, EXACT}}));
    // Three bytes a character: the first match fills bytes 3 to 11, the character between takes 12
    // to 14, and the second match starts at 15.
    EXPECT_EQ(spans("写提示词和提示词", "提示词"), (Spans{{3, 12, EXACT}, {15, 24, EXACT}}));
    EXPECT_TRUE(spans("代码托管 GitHub", "代码托管 github").empty());
    EXPECT_EQ(spans("xé", "é"), (Spans{{1, 3, EXACT}}));
    EXPECT_TRUE(spans("anything", "!!").empty());  // nothing left after normalizing
}

TEST(CollectCandidatesForVariant, FuzzyCapitalAbbreviations) {
    // Near misses of "sdk": one letter replaced (sdx, xdk), two neighbours swapped (skd, dsk) or
    // one letter left out (sd, dk). Capitals in the transcript make no difference.
    for (const char* token : {"sdx", "skd", "dsk", "sd", "dk", "SDX", "xdk"}) {
        EXPECT_EQ(spans(std::string("go ") + token, "SDK"),
                  (Spans{{3, 3 + std::string(token).size(), FUZZY}}))
            << token;
    }
    // These are no near misses: kds swaps letters that are not neighbours, sdkk has a letter too
    // many, "s d k" is three tokens, s lacks two letters, and dks differs in all three places.
    for (const char* token : {"kds", "sdkk", "s d k", "xyz", "s", "dks"})
        EXPECT_TRUE(spans(std::string("go ") + token, "SDK").empty()) << token;
    EXPECT_EQ(spans("sdk", "SDK"), (Spans{{0, 3, EXACT}}));
    // Only short terms written in capitals and digits take the fuzzy step.
    EXPECT_TRUE(spans("benchmarc", "Benchmark").empty());
    EXPECT_TRUE(spans("arxiw", "arXiv").empty());
    // One replaced letter, as in sdx, but a term of seven characters is already too long for the
    // fuzzy step.
    EXPECT_TRUE(spans("abcdefh", "ABCDEFG").empty());
    EXPECT_TRUE(spans("b", "A").empty());  // too short to have a near miss
    EXPECT_EQ(spans("gpt5", "GPT4"), (Spans{{0, 4, FUZZY}}));
    // The sign is lost in normalizing, which leaves "ab" for the exact comparison. The fuzzy step
    // looks at the term as written, so "ax" on the next line finds nothing.
    EXPECT_EQ(spans("ab", "AB-"), (Spans{{0, 2, EXACT}}));
    EXPECT_TRUE(spans("ax", "AB-").empty());  // the sign rules the written form out
}

// The one-edit rule written as plainly as possible, to check the indexed search against.
bool one_edit_reference(const std::string& t, const std::string& v) {
    // Equal text is an exact match and must not be reported as a near miss too.
    if (t == v)
        return false;
    // With equal lengths either one place differs or two neighbouring places are swapped. For
    // "skd" against "sdk" places 1 and 2 differ and mirror each other, so it counts; for "kds"
    // places 0 and 2 differ, which are not neighbours.
    if (t.size() == v.size()) {
        std::vector<size_t> differ;
        for (size_t i = 0; i < v.size(); ++i) {
            if (t[i] != v[i])
                differ.push_back(i);
        }
        return differ.size() == 1 || (differ.size() == 2 && differ[1] == differ[0] + 1 &&
                                      t[differ[0]] == v[differ[1]] && t[differ[1]] == v[differ[0]]);
    }
    // A token may lack one letter of the variant but not have one more. Adding to the token's
    // size, instead of subtracting from the variant's, keeps the unsigned arithmetic from wrapping
    // at zero.
    if (t.size() + 1 != v.size())
        return false;
    // Leaves out one letter of the variant at a time: "sk" is found when skip is 1 in "sdk".
    for (size_t skip = 0; skip < v.size(); ++skip) {
        if (v.substr(0, skip) + v.substr(skip + 1) == t)
            return true;
    }
    return false;
}

TEST(CollectCandidatesForVariant, FuzzyStepAgreesWithThePlainRule) {
    // Every token of up to four letters over a small alphabet, against variants with and
    // without repeated letters.
    std::vector<std::string> tokens{""};
    for (size_t length = 0; length < 4; ++length) {
        // The vector grows inside the loop below, so its size is fixed first. Each pass lengthens
        // the strings of exactly one length, giving 1 + 4 + 16 + 64 + 256 = 341 strings, the empty
        // one included.
        const size_t before = tokens.size();
        for (size_t i = 0; i < before; ++i) {
            if (tokens[i].size() == length) {
                for (char c : std::string("sdkx"))
                    tokens.push_back(tokens[i] + c);
            }
        }
    }
    std::string transcript;
    // Index 0 is the empty string, which cannot be a token.
    for (size_t i = 1; i < tokens.size(); ++i)
        transcript += tokens[i] + " ";
    // Repeated letters are the hard case: dropping any letter of KKKK leaves the same "kkk", and
    // the token must still be reported once.
    for (const std::string variant : {"SDK", "SSD", "SD", "KKKK", "SDKX"}) {
        const std::string v = dictionary::normalize_term(variant);
        Spans expected;
        for (const auto& token : dictionary::tokenize(transcript)) {
            if (token.text == v)
                expected.emplace_back(token.start, token.end, EXACT);
            else if (one_edit_reference(token.text, v))
                expected.emplace_back(token.start, token.end, FUZZY);
        }
        auto found = spans(transcript, variant);
        // The expected spans follow the transcript from left to right, while candidates may be
        // collected in another order, so they are sorted before comparing.
        std::ranges::sort(found);
        EXPECT_EQ(found, expected) << variant;
    }
}

// In the last case c covers 5 bytes and is taken first, then a with 3. The 2 bytes of b share byte
// 2 with a, so b is dropped, although it merely touches c at 4. The selection comes back in order
// of position, a before c, not in the order of choosing.
TEST(SelectNonOverlappingCandidates, OrderOfPreference) {
    // Entry id and matched text keep their defaults, as the expected order rests on span, match
    // type, alias flag and position in the list.
    auto c = [](std::string term, size_t start, size_t end, bool alias, DictionaryMatchType type) {
        MatchCandidate candidate;
        candidate.term = std::move(term);
        candidate.start = start;
        candidate.end = end;
        candidate.is_alias = alias;
        candidate.match_type = type;
        return candidate;
    };
    auto terms = [](const std::vector<MatchCandidate>& selected) {
        Strings out;
        for (const auto& s : selected)
            out.push_back(s.term);
        return out;
    };
    // Longer span first; exact before fuzzy; alias before term; then collection order.
    EXPECT_EQ(terms(dictionary::select_non_overlapping_candidates(
                  {c("short", 0, 3, true, EXACT), c("long", 0, 7, false, EXACT)})),
              Strings{"long"});
    // The fuzzy candidate is an alias and the exact one is not, so this also shows that match type
    // outranks the alias flag.
    EXPECT_EQ(terms(dictionary::select_non_overlapping_candidates(
                  {c("fuzzy", 0, 3, true, FUZZY), c("exact", 0, 3, false, EXACT)})),
              Strings{"exact"});
    EXPECT_EQ(terms(dictionary::select_non_overlapping_candidates(
                  {c("term", 0, 3, false, EXACT), c("alias", 0, 3, true, EXACT)})),
              Strings{"alias"});
    EXPECT_EQ(terms(dictionary::select_non_overlapping_candidates(
                  {c("newer", 0, 3, false, EXACT), c("older", 0, 3, false, EXACT)})),
              Strings{"newer"});
    // Touching spans both stay; an overlapping later one goes.
    EXPECT_EQ(
        terms(dictionary::select_non_overlapping_candidates(
            {c("c", 4, 9, false, EXACT), c("b", 2, 4, false, EXACT), c("a", 0, 3, false, EXACT)})),
        (Strings{"a", "c"}));
}

TEST_F(DictionaryMatching, HitsOfTheSampleDictionary) {
    // A place already written exactly like its term needs no hint, so "GitHub" gives no hit while
    // lower-case "json" does. "APU" is one letter away from API. In "Git-Hub, git hub" the same
    // entry is reported twice, once for each place.
    const std::vector<std::pair<std::string, std::vector<Hit>>> cases{
        {"我把代码推到 git hub 上了", {{"GitHub", "git hub", EXACT}}},
        {"the APU returns json", {{"API", "APU", FUZZY}, {"JSON", "json", EXACT}}},
        {"open GitHub now", {}},
        {"调用 api 接口", {{"API", "api 接口", EXACT}}},
        {"写一个提示词", {{"Prompt", "提示词", EXACT}}},
        {"代码托管 GitHub", {}},
        {"Git-Hub, git hub", {{"GitHub", "Git-Hub", EXACT}, {"GitHub", "git hub", EXACT}}},
        {"   ", {}},
        {"", {}},
    };
    for (const auto& [transcript, expected] : cases)
        EXPECT_EQ(hits(transcript), expected) << transcript;
}

TEST_F(DictionaryMatching, LongestWindowWinsAndDisabledEntriesAreIgnored) {
    create("Items");
    create("Action Items");
    auto candidates = dictionary::collect_match_candidates("the action items are done");
    ASSERT_TRUE(candidates);
    std::vector<std::pair<size_t, size_t>> found;
    for (const auto& c : *candidates)
        found.emplace_back(c.start, c.end);
    // Both entries are candidates at this stage: "action items" covers bytes 4 to 16 and "items"
    // 11 to 16. Choosing the longer one comes later, in the hits.
    EXPECT_EQ(found, (std::vector<std::pair<size_t, size_t>>{{4, 16}, {11, 16}}));
    EXPECT_EQ(hits("the action items are done"),
              (std::vector<Hit>{{"Action Items", "action items", EXACT}}));

    ASSERT_TRUE(dictionary::set_entry_enabled(id_of("Action Items"), false));
    // With the longer entry disabled nothing covers "items" any more, so the shorter entry gets
    // its hit.
    EXPECT_EQ(hits("the action items are done"), (std::vector<Hit>{{"Items", "items", EXACT}}));
}

TEST_F(DictionaryMatching, TheMostRecentlyUpdatedEntryWinsATie) {
    // Two entries sharing an alias can only come from outside the dictionary's own checks.
    create("Hubble");
    create("Hubs");
    test::dictionary_sql(
        "UPDATE dictionary_entries SET aliases_json = '[\"the hub\"]' WHERE term LIKE 'Hub%';"
        "UPDATE dictionary_entries SET updated_at_unix_ms = 5 WHERE term = 'Hubble';"
        "UPDATE dictionary_entries SET updated_at_unix_ms = 4 WHERE term = 'Hubs';");
    // Both entries match the same bytes, exactly and through an alias, so only the load order is
    // left to decide, and the latest update loads first. Raising Hubs from 4 to 6 below turns the
    // result around.
    EXPECT_EQ(hits("at the hub"), (std::vector<Hit>{{"Hubble", "the hub", EXACT}}));
    test::dictionary_sql(
        "UPDATE dictionary_entries SET updated_at_unix_ms = 6 WHERE term = 'Hubs';");
    EXPECT_EQ(hits("at the hub"), (std::vector<Hit>{{"Hubs", "the hub", EXACT}}));
}

TEST_F(DictionaryMatching, RecordHitsCountsPerEntryInOneStatement) {
    auto found = dictionary::collect_polish_candidates("git hub 和 Git Hub, the APU");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 3u);
    // Levels the update times, so that any order seen afterwards comes from the counting alone.
    test::dictionary_sql("UPDATE dictionary_entries SET updated_at_unix_ms = 1;");
    ASSERT_TRUE(dictionary::record_hits(*found));
    auto entries = *dictionary::list_entries();
    // Counted entries move to the top.
    EXPECT_EQ(entries[0].term, "GitHub");  // higher id among equal times
    // Two places in the transcript hit GitHub, so one call adds 2.
    EXPECT_EQ(entries[0].match_count, 2);
    EXPECT_TRUE(entries[0].last_matched_at);
    EXPECT_EQ(entries[1].term, "API");
    EXPECT_EQ(entries[1].match_count, 1);
    EXPECT_EQ(entries[2].match_count, 0);
    EXPECT_FALSE(entries[2].last_matched_at);

    // Hits of an entry deleted meanwhile are counted nowhere.
    EXPECT_TRUE(dictionary::record_hits({{"Gone", "gone", 999, EXACT}}));
}

TEST_F(DictionaryMatching, AFailedCountLeavesNoCountOfTheCall) {
    const int64_t api = id_of("API");
    const int64_t github = id_of("GitHub");
    ASSERT_LT(api, github);  // the lower id is written first
    // API's row has been counted by the time the trigger refuses GitHub's. Zeros everywhere
    // afterwards show that the earlier count was taken back; had GitHub been written first, they
    // would show nothing.
    test::dictionary_sql(
        "CREATE TRIGGER refuse BEFORE UPDATE OF match_count ON dictionary_entries"
        " WHEN NEW.term = 'GitHub' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto counted =
        dictionary::record_hits({{"API", "APU", api, FUZZY}, {"GitHub", "git hub", github, EXACT}});
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().top(), "写入词典命中统计失败");
    EXPECT_NE(counted.error().chain().find("refused"), std::string::npos);
    auto entries = dictionary::list_entries();
    for (const auto& entry : *entries)
        EXPECT_EQ(entry.match_count, 0) << entry.term;
}

TEST_F(DictionaryMatching, DatabaseErrorsAndNoHitsWithoutADatabase) {
    test::dictionary_sql("DROP TABLE dictionary_entries;");
    auto found = dictionary::collect_polish_candidates("git hub");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().top(), "准备查询词典失败");
    auto counted = dictionary::record_hits({{"GitHub", "git hub", 1, EXACT}});
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().top(), "写入词典命中统计失败");

    // With nothing to count the database is not even opened.
    const auto data = test::home() / "data";
    // The folder has to go before a file can take its name. With that file in the way the database
    // cannot be opened, so a call that succeeds did not need it.
    std::filesystem::remove_all(data / "sonvik");
    test::write_file(data / "sonvik", "not a folder");
    test::set_env("XDG_DATA_HOME", data.c_str());
    ASSERT_FALSE(dictionary::collect_polish_candidates("git hub"));
    EXPECT_TRUE(dictionary::record_hits({}));
}

// The literals are split after the escapes because a hex escape swallows every hex digit that
// follows it, and the "e" of "ex1" is one.
TEST_F(DictionaryMatching, AliasModeFollowsTheNormalizedForm) {
    // U+4DFF is a symbol, so this alias normalizes to "ex1" and matches by tokens;
    // U+4E00 is an ideograph, so the other alias is searched as written.
    create("Ex", {"\xE4\xB7\xBF"
                  "ex1",
                  "\xE4\xB8\x80"
                  "ex2"});
    EXPECT_EQ(hits("the EX1 here"), (std::vector<Hit>{{"Ex", "EX1", EXACT}}));
    // The bare "ex2" at the end gives no hit: the ideograph belongs to the alias, which is
    // searched for whole.
    EXPECT_EQ(hits("看\xE4\xB8\x80"
                   "ex2 和 ex2"),
              (std::vector<Hit>{{"Ex",
                                 "\xE4\xB8\x80"
                                 "ex2",
                                 EXACT}}));
}

// What matching has prepared is kept between calls, yet every call sees the dictionary as the
// database holds it at that moment: changed through another connection, or a file replaced.
TEST_F(DictionaryMatching, EveryCallSeesTheDatabaseAsItIsThen) {
    const std::string transcript = "the APU returns json";
    const std::vector<Hit> before{{"API", "APU", FUZZY}, {"JSON", "json", EXACT}};
    EXPECT_EQ(hits(transcript), before);
    // The same call again, now with the index already prepared by the first.
    EXPECT_EQ(hits(transcript), before);

    {
        // A second connection stands for another program: its commits reach the file without
        // passing through this program's own dictionary functions.
        auto other = db::Connection::open(db::database_path());
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->execute_batch(
            "UPDATE dictionary_entries SET enabled = 0 WHERE term = 'JSON';"
            "UPDATE dictionary_entries SET aliases_json = '[\"returns\"]' WHERE term = 'Prompt';"));
        EXPECT_EQ(hits(transcript),
                  (std::vector<Hit>{{"API", "APU", FUZZY}, {"Prompt", "returns", EXACT}}));
        ASSERT_TRUE(other->execute_batch("DELETE FROM dictionary_entries WHERE term = 'API';"));
        EXPECT_EQ(hits(transcript), (std::vector<Hit>{{"Prompt", "returns", EXACT}}));
    }

    // Another file in its place: only what that one holds.
    std::filesystem::remove(db::database_path());
    // The other connection was closed at the end of the block above. The file is made anew without
    // the sample entries, so "returns" and "APU" must find nothing, whatever the index held
    // before.
    dictionary::ensure_db_exists();
    create("Jason", {"json"});
    EXPECT_EQ(hits(transcript), (std::vector<Hit>{{"Jason", "json", EXACT}}));
}

namespace {

using Candidate =
    std::tuple<int64_t, std::string, std::string, size_t, size_t, bool, DictionaryMatchType>;

// Keeps every compared property, ids and alias flags included, so two lists are equal only if the
// candidates agree one by one and in order.
std::vector<Candidate> listed(const std::vector<MatchCandidate>& candidates) {
    std::vector<Candidate> out;
    for (const auto& c : candidates)
        out.emplace_back(c.entry_id, c.term, c.matched_text, c.start, c.end, c.is_alias,
                         c.match_type);
    return out;
}

// The candidates worked out from nothing: a fresh reading of the entries in load order, every
// term and alias matched on its own.
std::vector<Candidate> from_scratch(const std::string& transcript) {
    auto connection = dictionary::open_connection();
    EXPECT_TRUE(connection);
    auto entries = dictionary::load_entries(*connection);
    EXPECT_TRUE(entries);
    const auto tokens = dictionary::tokenize(transcript);
    std::vector<MatchCandidate> out;
    // Load order matters, as it settles ties between equal candidates, so the list is built entry
    // by entry, the term before its aliases. Disabled entries are passed over, and so are aliases
    // of which normalizing leaves nothing.
    for (const auto& entry : *entries) {
        if (!entry.enabled)
            continue;
        dictionary::collect_candidates_for_variant(transcript, tokens, entry.id, entry.term,
                                                   entry.term, entry.normalized_term, false, out);
        for (const auto& alias : entry.aliases) {
            if (const auto normalized = dictionary::normalize_term(alias); !normalized.empty())
                dictionary::collect_candidates_for_variant(transcript, tokens, entry.id, entry.term,
                                                           alias, normalized, true, out);
        }
    }
    return listed(out);
}

}  // namespace

// Another program writing while the index reads the table, through every reading one call
// makes, then no more: the next call answers with what the table holds.
TEST_F(DictionaryMatching, WritesMadeDuringEveryReadingOfACallAreSeenByTheNextCall) {
    // Written from inside the shared connection's own statements: in WAL mode another
    // connection commits while those read.
    test::dictionary_sql("PRAGMA journal_mode = WAL;");
    auto other = db::Connection::open(db::database_path());
    ASSERT_TRUE(other);
    // SQLite gives a progress handler nothing but one pointer, so all that the handler needs is
    // gathered here.
    struct Writer {
        db::Connection* connection;
        sqlite3* shared = nullptr;
        int written = 0;
        bool armed = true;
    } writer{&*other};
    // Only while a reading of the whole table runs, not while the call checks for changes.
    auto write = [](void* self) {
        auto& w = *static_cast<Writer*>(self);
        // Looks through the shared connection's statements for one that has started and not
        // finished and whose text contains this condition. The match is on the SQL itself: if the
        // query that reads the table is worded differently, no write happens and the count check
        // further down fails.
        bool reading = false;
        for (sqlite3_stmt* s = sqlite3_next_stmt(w.shared, nullptr); s;
             s = sqlite3_next_stmt(w.shared, s))
            reading |=
                sqlite3_stmt_busy(s) &&
                std::string_view(sqlite3_sql(s)).find("WHERE id > ?1") != std::string_view::npos;
        // Zero lets the running statement go on; any other value would interrupt it.
        if (!w.armed || !reading)
            return 0;
        auto statement = w.connection->prepare(
            "UPDATE dictionary_entries SET aliases_json = ?1 WHERE term = 'Prompt';");
        // A new number in every write makes each version of the row different, so the last one can
        // be told from those before it.
        const std::string aliases = "[\"word " + std::to_string(++w.written) + "\"]";
        EXPECT_TRUE(statement && statement->run({statement->bind(1, aliases)}));
        return 0;
    };
    {
        // The block gives the lease back before the call below needs the database.
        auto lease = db::lease_app_database();
        ASSERT_TRUE(lease);
        writer.shared = (*lease)->handle();
        // Called about every five steps of SQLite's virtual machine, often enough to strike in the
        // middle of reading even this small table.
        sqlite3_progress_handler(writer.shared, 5, write, &writer);
    }
    (void)hits("nothing");
    // From here on the table stands still, so the next call has a fixed state to agree with.
    writer.armed = false;
    {
        auto lease = db::lease_app_database();
        ASSERT_TRUE(lease);
        // The handler holds the address of a local variable, so it has to be taken off the shared
        // connection before this test returns.
        sqlite3_progress_handler((*lease)->handle(), 0, nullptr, nullptr);
    }
    // Guards the test itself: without several writes during the call, the checks below would prove
    // nothing.
    ASSERT_GT(writer.written, 3);
    const std::string last = "word " + std::to_string(writer.written);
    EXPECT_EQ(hits("say " + last), (std::vector<Hit>{{"Prompt", last, EXACT}}));
    EXPECT_EQ(listed(*dictionary::collect_match_candidates("say " + last)),
              from_scratch("say " + last));
}

// Each kind of edit another connection can make between two calls, one after another on the
// same kept index.
TEST_F(DictionaryMatching, EachKindOfEditIsSeenByTheNextCall) {
    const std::string transcript = "the APU returns json via git hub";
    auto other = db::Connection::open(db::database_path());
    ASSERT_TRUE(other);
    // The steps build on one another, as each edit is applied to what the earlier ones left
    // behind.
    struct Step {
        const char* edit;
        db::Sql sql;
        std::vector<Hit> expected;
    };
    // In the step that changes every row, 100 - id gives Prompt (id 1) 99, Json 98, APX 97 and
    // GitHub 96. All four now share the alias "returns", so Prompt, updated last, wins it, and the
    // old alias "git hub" is gone. With GitHub's time then at 1000, the same words go to GitHub.
    const Step steps[] = {
        {"nothing yet",
         "SELECT 1;",
         {{"API", "APU", FUZZY}, {"JSON", "json", EXACT}, {"GitHub", "git hub", EXACT}}},
        {"a term edited, its normalized form unchanged",
         "UPDATE dictionary_entries SET term = 'Json' WHERE term = 'JSON';",
         {{"API", "APU", FUZZY}, {"Json", "json", EXACT}, {"GitHub", "git hub", EXACT}}},
        {"disabled",
         "UPDATE dictionary_entries SET enabled = 0 WHERE term = 'GitHub';",
         {{"API", "APU", FUZZY}, {"Json", "json", EXACT}}},
        {"deleted and added again under the same id with another term",
         "DELETE FROM dictionary_entries WHERE id = 3;"
         "INSERT INTO dictionary_entries (id, term, normalized_term, aliases_json,"
         " created_at_unix_ms, updated_at_unix_ms) VALUES (3, 'APX', 'apx', '[]', 1, 1);",
         {{"APX", "APU", FUZZY}, {"Json", "json", EXACT}}},
        {"aliases edited, another entry now matching the same words",
         "UPDATE dictionary_entries SET aliases_json = '[\"returns json\"]', "
         "updated_at_unix_ms = 10 WHERE term = 'Prompt';"
         "UPDATE dictionary_entries SET updated_at_unix_ms = 5 WHERE term = 'Json';",
         {{"APX", "APU", FUZZY}, {"Prompt", "returns json", EXACT}}},
        {"enabled again",
         "UPDATE dictionary_entries SET enabled = 1 WHERE term = 'GitHub';",
         {{"APX", "APU", FUZZY}, {"Prompt", "returns json", EXACT}, {"GitHub", "git hub", EXACT}}},
        {"every row changed at once",
         "UPDATE dictionary_entries SET aliases_json = '[\"returns\"]', "
         "updated_at_unix_ms = 100 - id;",
         // The tie on "returns" goes to the lowest id, now updated last.
         {{"APX", "APU", FUZZY}, {"Prompt", "returns", EXACT}, {"Json", "json", EXACT}}},
        {"an update time moved, changing the order",
         "UPDATE dictionary_entries SET updated_at_unix_ms = 1000 WHERE term = 'GitHub';",
         {{"APX", "APU", FUZZY}, {"GitHub", "returns", EXACT}, {"Json", "json", EXACT}}},
        {"all gone", "DELETE FROM dictionary_entries;", {}},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(other->execute_batch(step.sql)) << step.edit;
        EXPECT_EQ(hits(transcript), step.expected) << step.edit;
        // Hits hide candidates that lost to others, so the full list is compared as well.
        EXPECT_EQ(listed(*dictionary::collect_match_candidates(transcript)),
                  from_scratch(transcript))
            << step.edit;
    }
}

namespace {

// What the random edits below pick from: terms and aliases that clash and overlap, and two
// transcripts that meet most of them.
const Strings RANDOM_TERMS{"API",    "SDK",    "JSON", "GitHub",  "Action Items", "Items",
                           "提示词", "数据库", "RAG",  "Prompt",  "ETA",          "Hub",
                           "Git",    "APIs",   "json", "代码托管"};
// Several of these equal a term once normalized (items, hub, rag). Others contain a term or are
// contained in one, so that matches of different lengths compete for the same place.
const Strings RANDOM_ALIASES{"a p i", "git hub",  "提示词模板", "json 文件", "the hub", "items",
                             "apu",   "sdk 接口", "数据",       "hub",       "rag",     "eta x"};
// Near misses are among the words: sdx has one letter of SDK replaced, rga swaps two of RAG, and
// et lacks one of ETA. The fuzzy step is thus compared too.
const Strings RANDOM_TRANSCRIPTS{
    "the apu and api 接口, git hub 和 GitHub, action items are items",
    "提示词模板 写 提示词, json 文件 sdk 接口 sdx RAG rga ETA et 数据库 the hub hub",
};

}  // namespace

// Random edits from another connection, small and sweeping, each followed by a call that
// must agree, candidate for candidate and in the same order, with a reading from nothing.
TEST_F(DictionaryMatching, KeptIndexAgreesWithAFreshReadingThroughRandomEdits) {
    const Strings& terms = RANDOM_TERMS;
    const Strings& aliases = RANDOM_ALIASES;
    const Strings& transcripts = RANDOM_TRANSCRIPTS;
    // The fixed seed repeats the same edits on every run of a build, so a round named in a failure
    // can be reached again.
    std::mt19937 random(20240611);
    auto pick = [&](const Strings& from) { return from[random() % from.size()]; };
    auto aliases_json = [&] {
        // About one list in eight is no JSON at all, and the index has to treat it just as
        // load_entries does.
        if (random() % 8 == 0)
            return std::string("not json");
        std::string json = "[";
        // Between none and three aliases, possibly the same one twice. The names hold no quotes or
        // backslashes, so they can be pasted in as they are.
        for (size_t n = random() % 4, i = 0; i < n; ++i)
            json += (i ? ",\"" : "\"") + pick(aliases) + "\"";
        return json + "]";
    };
    auto other = db::Connection::open(db::database_path());
    ASSERT_TRUE(other);
    // Hundreds of commits: waiting for the disk on each would be most of the test's time.
    ASSERT_TRUE(other->execute_batch("PRAGMA synchronous = OFF;"));
    // Placeholders are numbered with the texts first and the numbers after them, whatever their
    // order in the SQL. For the replacing insert below, the three texts are ?1 to ?3, the id is ?4
    // and the time ?5. A failed ASSERT in here leaves just this lambda.
    auto run = [&](db::Sql sql, std::initializer_list<std::string> texts,
                   std::initializer_list<int64_t> numbers) {
        auto statement = other->prepare(sql);
        ASSERT_TRUE(statement) << statement.error().chain();
        int index = 1;
        for (const auto& text : texts)
            ASSERT_TRUE(statement->bind(index++, text));
        for (int64_t number : numbers)
            ASSERT_TRUE(statement->bind(index++, number));
        ASSERT_TRUE(statement->run());
    };
    // Few ids and update times, so that ids come back and times tie.
    auto id = [&] { return static_cast<int64_t>(random() % 24 + 1); };
    auto time = [&] { return static_cast<int64_t>(random() % 6); };

    for (int round = 0; round < 300; ++round) {
        // One to three edits between two calls, so the index may have to catch up with several
        // changes at once.
        for (unsigned edits = random() % 3 + 1; edits > 0; --edits) {
            const std::string term = pick(terms);
            const std::string normalized = dictionary::normalize_term(term);
            switch (random() % 9) {
                case 0:
                case 1:
                    // An insert that would break a uniqueness rule is skipped, and the round goes
                    // on with the table as it was.
                    run("INSERT OR IGNORE INTO dictionary_entries (term, normalized_term, "
                        "aliases_json, created_at_unix_ms, updated_at_unix_ms) "
                        "VALUES (?1, ?2, ?3, 0, ?4);",
                        {term, normalized, aliases_json()}, {time()});
                    break;
                case 2:
                    run("DELETE FROM dictionary_entries WHERE id = ?1;", {}, {id()});
                    break;
                case 3:  // the same id, another entry
                    // REPLACE first deletes the row with this id, along with any other that
                    // clashes on a unique column, so a single statement can make several entries
                    // vanish.
                    run("INSERT OR REPLACE INTO dictionary_entries (id, term, normalized_term, "
                        "aliases_json, created_at_unix_ms, updated_at_unix_ms) "
                        "VALUES (?4, ?1, ?2, ?3, 0, ?5);",
                        {term, normalized, aliases_json()}, {id(), time()});
                    break;
                case 4:
                    // Ids are drawn without looking at the table, so the update may touch no row
                    // at all, which is one more case to agree on.
                    run("UPDATE dictionary_entries SET enabled = 1 - enabled WHERE id = ?1;", {},
                        {id()});
                    break;
                case 5:
                    run("UPDATE dictionary_entries SET aliases_json = ?1 WHERE id = ?2;",
                        {aliases_json()}, {id()});
                    break;
                case 6:
                    run("UPDATE OR IGNORE dictionary_entries SET term = ?1, normalized_term = ?2 "
                        "WHERE id = ?3;",
                        {term, normalized}, {id()});
                    break;
                case 7:
                    run("UPDATE dictionary_entries SET updated_at_unix_ms = ?1 WHERE id = ?2;", {},
                        {time(), id()});
                    break;
                default:  // many rows at once
                    run("UPDATE dictionary_entries SET updated_at_unix_ms = (id * ?1) % 7, "
                        "enabled = (id + ?1) % 5 != 0, "
                        "aliases_json = CASE WHEN id % 3 = ?1 % 3 THEN ?2 ELSE aliases_json END;",
                        {aliases_json()}, {static_cast<int64_t>(random() % 100)});
                    break;
            }
        }
        for (const auto& transcript : transcripts) {
            auto candidates = dictionary::collect_match_candidates(transcript);
            ASSERT_TRUE(candidates) << candidates.error().chain();
            // Stops at the first difference, since later rounds would only repeat it. The round
            // and transcript are printed to find the edits that led there.
            ASSERT_EQ(listed(*candidates), from_scratch(transcript))
                << "round " << round << ": " << transcript;
        }
    }
}

namespace {

// The conflict rules walked over every entry in load order: what an edit must answer.
std::string clash_from_scratch(const std::string& term, const Strings& aliases,
                               std::optional<int64_t> exclude) {
    // Input that is refused for itself is reported before any entry is looked at. Otherwise the
    // result is the message of the first clash, or an empty string if the edit must succeed.
    auto input = dictionary::prepare_entry_input(term, aliases);
    if (!input)
        return input.error().top();
    auto connection = dictionary::open_connection();
    const auto entries = dictionary::load_entries(*connection);
    // The first entry with a clash decides the message, so load order is part of the rule.
    // Disabled entries are not skipped here: their terms and aliases stay taken.
    for (const auto& e : *entries) {
        // An entry being edited must not clash with itself. For a new entry exclude is nullopt,
        // which equals no id, so every entry is examined.
        if (exclude == e.id)
            continue;
        Strings forms;
        for (const auto& alias : e.aliases)
            forms.push_back(dictionary::normalize_term(alias));
        const auto has = [&](const std::string& v) { return std::ranges::count(forms, v) > 0; };
        // Within one entry the new term is checked before the new aliases, first against the
        // entry's term and then against its aliases. Another order could name a different clash
        // for the same input.
        if (e.normalized_term == input->normalized_term)
            return "该词条已存在";
        if (has(input->normalized_term))
            return "该词条已被其他词条作为别名使用";
        // Both sides are normalized here, so the message shows the alias in that form and not as
        // it was typed.
        for (const auto& alias : input->normalized_aliases) {
            if (alias == e.normalized_term)
                return "别名“" + alias + "”已被其他词条占用";
            if (has(alias))
                return "别名“" + alias + "”已存在";
        }
    }
    return "";
}

}  // namespace

// The program's own writes (edits, hits, learned aliases) tell the kept index and the conflict
// check which rows changed, and only those are read again: after every one of them, mixed
// with now and then a write by another program, both answer as a fresh reading would.
TEST_F(DictionaryMatching, OwnWritesKeepTheIndexAndTheConflictCheckAsAFreshReadingWould) {
    const Strings& terms = RANDOM_TERMS;
    const Strings& aliases = RANDOM_ALIASES;
    const Strings& transcripts = RANDOM_TRANSCRIPTS;
    std::mt19937 random(20250102);
    auto pick = [&](const Strings& from) { return from[random() % from.size()]; };
    auto some_aliases = [&] {
        Strings out;
        for (size_t n = random() % 3; n > 0; --n)
            out.push_back(pick(aliases));
        return out;
    };
    auto some_id = [&] {
        auto entries = *dictionary::list_entries();
        // An empty dictionary gives id 1, which avoids a remainder by zero.
        return entries.empty() ? int64_t{1} : entries[random() % entries.size()].id;
    };
    auto other = db::Connection::open(db::database_path());
    ASSERT_TRUE(other && other->execute_batch("PRAGMA synchronous = OFF;"));

    for (int round = 0; round < 150; ++round) {
        switch (random() % 8) {
            case 0: {
                const std::string term = pick(terms);
                const Strings a = some_aliases();
                // Worked out before the write: a reading made afterwards would find the new entry
                // and report a clash with itself.
                const std::string expected = clash_from_scratch(term, a, std::nullopt);
                auto created = dictionary::create_entry(term, a);
                ASSERT_EQ(created ? "" : created.error().top(), expected) << "round " << round;
                break;
            }
            case 1: {
                const int64_t id = some_id();
                const std::string term = pick(terms);
                const Strings a = some_aliases();
                // The entry's own id is excluded, so keeping its term or one of its aliases is no
                // conflict.
                const std::string expected = clash_from_scratch(term, a, id);
                auto updated = dictionary::update_entry(id, term, a);
                ASSERT_EQ(updated ? "" : updated.error().top(), expected) << "round " << round;
                break;
            }
            case 2:
                ASSERT_TRUE(dictionary::delete_entry(some_id()));
                break;
            case 3:
                ASSERT_TRUE(dictionary::set_entry_enabled(some_id(), random() % 2));
                break;
            case 4: {
                // Counting hits also moves the update times, and with them the load order that
                // settles ties, so the index has to follow even though no term or alias changed.
                auto found = dictionary::collect_polish_candidates(pick(transcripts));
                ASSERT_TRUE(found);
                ASSERT_TRUE(dictionary::record_hits(*found));
                break;
            }
            case 5: {
                auto entries = *dictionary::list_entries();
                // Leaves the switch and not the loop, so the comparison below still runs for this
                // round.
                if (entries.empty())
                    break;
                // The round number makes the source new each time, and 0.99 is enough for
                // adoption. The target may still be disabled; the event is then stored without an
                // alias, and the call succeeds all the same.
                const std::string source = "learned " + std::to_string(round);
                ASSERT_TRUE(dictionary::learn_from_polish_corrections(
                    {{source, entries[random() % entries.size()].term,
                      dictionary::DictionaryLearnedCorrectionKind::TermAlias, 0.99f}}));
                break;
            }
            case 6: {
                // This write passes by the program's conflict checks, so several entries can end
                // up sharing the alias "hub", and the index must notice the change by itself.
                auto statement = other->prepare(
                    "UPDATE dictionary_entries SET aliases_json = ?1 WHERE id = ?2;");
                ASSERT_TRUE(statement);
                ASSERT_TRUE(statement->run({statement->bind(1, std::string_view("[\"hub\"]")),
                                            statement->bind(2, some_id())}));
                break;
            }
            default:  // clashing aliases are refused, the rest kept
                (void)dictionary::create_entry("term " + std::to_string(round), some_aliases());
                break;
        }
        // Runs after every kind of step, refused edits included, because a write that failed must
        // leave the index as right as one that went through.
        for (const auto& transcript : transcripts) {
            auto candidates = dictionary::collect_match_candidates(transcript);
            ASSERT_TRUE(candidates) << candidates.error().chain();
            ASSERT_EQ(listed(*candidates), from_scratch(transcript))
                << "round " << round << ": " << transcript;
        }
    }
}

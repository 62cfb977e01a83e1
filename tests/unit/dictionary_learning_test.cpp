/*
 * Checks how corrections returned by polishing become learning events and, when they qualify,
 * aliases of an existing dictionary entry. The fixture fills the database with JSON and GitHub,
 * both enabled, and a disabled API; learn passes corrections in, and aliases_of and events read
 * back what was stored. In a LearnOutcome the first number counts the corrections recorded and the
 * second those adopted as aliases. Failures are provoked with SQL triggers, a dropped table or a
 * file where a folder belongs, to show what is undone and which error texts come out.
 */
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "dictionary/dictionary.h"
#include "dictionary/learning.h"
#include "support/test_home.h"
#include "unit/dictionary_test_util.h"

using namespace sonvik;
using dictionary::DictionaryLearnedCorrection;
using dictionary::LearnOutcome;
using Strings = std::vector<std::string>;

namespace {

// The default confidence of 0.97 lies above the 0.95 from which aliases are adopted, so a test
// that leaves it out gets adoption wherever the target allows it. Pass nullopt for an answer that
// gave no confidence.
DictionaryLearnedCorrection fix(std::string source, std::string target,
                                std::optional<float> confidence = 0.97f) {
    DictionaryLearnedCorrection correction;
    correction.source = std::move(source);
    correction.target = std::move(target);
    correction.confidence = confidence;
    return correction;
}

struct Event {
    std::string source;
    std::string target;
    std::optional<std::string> confidence;  // nine decimals
    int64_t seen = 0;
    int64_t accepted = 0;
    int64_t applied = 0;
};

class DictionaryLearning : public ::testing::Test {
protected:
    void SetUp() override {
        dictionary::ensure_db_exists();
        create("JSON");
        create("API");
        create("GitHub", {"git hub"});
        auto entries = dictionary::list_entries();
        // Entries are listed newest first, here GitHub, API, JSON, so index 1 is API.
        ASSERT_TRUE(dictionary::set_entry_enabled(entries->at(1).id, false));
    }

    static void create(const std::string& term, const Strings& aliases = {}) {
        auto created = dictionary::create_entry(term, aliases);
        ASSERT_TRUE(created) << created.error().chain();
    }

    // EXPECT does not end the function, so a failed call must still return something: 99 and 99
    // match no expected outcome, and the caller's own comparison fails as well.
    static LearnOutcome learn(const std::vector<DictionaryLearnedCorrection>& corrections) {
        auto outcome = dictionary::learn_from_polish_corrections(corrections);
        EXPECT_TRUE(outcome) << outcome.error().chain();
        return outcome ? *outcome : LearnOutcome{99, 99};
    }

    static Strings aliases_of(const std::string& term) {
        auto entries = dictionary::list_entries();
        for (const auto& entry : *entries) {
            if (entry.term == term)
                return entry.aliases;
        }
        // A marker instead of an empty list, which would look like an entry that has no aliases.
        return {"<no such entry>"};
    }

    static std::vector<Event> events() {
        auto connection = dictionary::open_connection();
        // SQLite's printf writes a NULL number as 0.000000000, so the CASE keeps a missing
        // confidence apart from a real zero.
        auto statement = connection->prepare(
            "SELECT source_text, target_term, "
            "CASE WHEN confidence IS NULL THEN NULL ELSE printf('%.9f', confidence) END, "
            "seen_count, accepted_count, "
            "auto_applied, kind FROM dictionary_learning_events ORDER BY id;");
        EXPECT_TRUE(statement);
        std::vector<Event> out;
        while (*statement->step()) {
            Event event;
            event.source = *statement->column_text(0);
            event.target = *statement->column_text(1);
            if (!statement->column_is_null(2))
                event.confidence = *statement->column_text(2);
            event.seen = statement->column_int64(3);
            event.accepted = statement->column_int64(4);
            event.applied = statement->column_int64(5);
            EXPECT_EQ(*statement->column_text(6), "term_alias");
            out.push_back(std::move(event));
        }
        return out;
    }
};

}  // namespace

TEST_F(DictionaryLearning, AConfidentCorrectionBecomesAnAlias) {
    EXPECT_EQ(learn({fix("  Git hab ", "GitHub")}), (LearnOutcome{1, 1}));
    EXPECT_EQ(aliases_of("GitHub"), (Strings{"git hub", "Git hab"}));
    auto stored = events();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].source, "Git hab");
    EXPECT_EQ(stored[0].target, "GitHub");
    // The nearest 32-bit float to 0.97 is slightly larger, and nine decimals make that visible
    // once it is stored as a double.
    EXPECT_EQ(stored[0].confidence, "0.970000029");
    EXPECT_EQ(stored[0].seen, 1);
    EXPECT_EQ(stored[0].accepted, 1);
    EXPECT_EQ(stored[0].applied, 1);
    // The adopted entry moves to the top.
    EXPECT_EQ(dictionary::list_entries()->at(0).term, "GitHub");
}

// All four reports share one row because their sources are equal once normalized. The confidence
// goes from NULL to 0.8 and stays there, since neither 0.6 nor a missing value lowers it; 0.8 is
// still short of adoption, so the accepted count remains 0.
TEST_F(DictionaryLearning, ConfidenceKeepsItsHighestReport) {
    EXPECT_EQ(learn({fix("Git hab", "GitHub", std::nullopt)}), (LearnOutcome{1, 0}));
    EXPECT_FALSE(events().at(0).confidence);
    EXPECT_EQ(learn({fix("git hab", "GitHub", 0.8f)}), (LearnOutcome{1, 0}));
    EXPECT_EQ(learn({fix("Git hab", "GitHub", 0.6f), fix("Git hab", "GitHub", std::nullopt)}),
              (LearnOutcome{2, 0}));
    auto stored = events();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].confidence, "0.800000012");  // the 32-bit 0.8, widened
    EXPECT_EQ(stored[0].seen, 4);
    EXPECT_EQ(stored[0].source, "Git hab");  // the latest written form
    EXPECT_EQ(stored[0].accepted, 0);
    EXPECT_EQ(aliases_of("GitHub"), Strings{"git hub"});
}

TEST_F(DictionaryLearning, AdoptionNeedsConfidenceATargetAndNoClash) {
    // The pairs run in order on one database, so the alias adopted by the first is still there for
    // the rest. The limit itself counts: 0.95 is adopted and 0.9499 is not.
    const std::vector<std::pair<DictionaryLearnedCorrection, LearnOutcome>> cases{
        {fix("gitt hub", "GitHub", 0.95f), {1, 1}},
        {fix("gith hub", "GitHub", 0.9499f), {1, 0}},
        {fix("git-hub", "GitHub"), {1, 0}},          // already an alias
        {fix("json", "GitHub"), {1, 0}},             // another entry's term
        {fix("a p i", "API"), {1, 0}},               // disabled target
        {fix("type script", "TypeScript"), {1, 0}},  // no such entry
        {fix("Github", "GitHub"), {0, 0}},           // the same once normalized
        {fix("  ", "GitHub"), {0, 0}},
        {fix("--", "GitHub"), {0, 0}},
        {fix("x", ""), {0, 0}},
    };
    for (const auto& [correction, outcome] : cases)
        EXPECT_EQ(learn({correction}), outcome) << correction.source;
    EXPECT_EQ(aliases_of("GitHub"), (Strings{"git hub", "gitt hub"}));
    EXPECT_EQ(aliases_of("API"), Strings{});
    // One row for each of the six cases with a first number of 1; the other four leave no trace.
    EXPECT_EQ(events().size(), 6u);
}

TEST_F(DictionaryLearning, LaterCorrectionsSeeTheNewAlias) {
    // Both sources normalize to "git hab". The first is adopted, so the second finds the alias
    // already there and only raises the seen count.
    EXPECT_EQ(learn({fix("git hab", "GitHub"), fix("Git Hab", "GitHub")}), (LearnOutcome{2, 1}));
    EXPECT_EQ(aliases_of("GitHub"), (Strings{"git hub", "git hab"}));
    auto stored = events();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].seen, 2);
    EXPECT_EQ(stored[0].accepted, 1);
}

TEST_F(DictionaryLearning, NothingToLearnLeavesTheDatabaseAlone) {
    const auto data = test::home() / "data";
    // A plain file where the program expects its folder makes the database impossible to open.
    // Calls that still succeed therefore never tried, while the last one, with a real correction,
    // has to open it and fails.
    test::write_file(data / "sonvik", "not a folder");
    test::set_env("XDG_DATA_HOME", data.c_str());
    EXPECT_EQ(learn({}), (LearnOutcome{0, 0}));
    EXPECT_EQ(learn({fix("Github", "GitHub"), fix("", "GitHub")}), (LearnOutcome{0, 0}));
    EXPECT_FALSE(dictionary::learn_from_polish_corrections({fix("git hab", "GitHub")}));
}

TEST_F(DictionaryLearning, AFailedAliasUpdateUndoesTheWholeCall) {
    test::dictionary_sql(
        "CREATE TRIGGER refuse BEFORE UPDATE OF aliases_json ON dictionary_entries"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The first correction has no entry to adopt it and is merely recorded before the second one
    // fails. Its event is gone afterwards too, so the whole call is one transaction.
    auto learned = dictionary::learn_from_polish_corrections(
        {fix("type script", "TypeScript"), fix("git hab", "GitHub")});
    ASSERT_FALSE(learned);
    EXPECT_EQ(learned.error().top(), "自动追加学习别名失败");
    EXPECT_NE(learned.error().chain().find("refused"), std::string::npos);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(aliases_of("GitHub"), Strings{"git hub"});
}

TEST_F(DictionaryLearning, FailuresCarryTheirContext) {
    test::dictionary_sql(
        "CREATE TRIGGER refuse BEFORE UPDATE OF accepted_count ON dictionary_learning_events"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto accepted = dictionary::learn_from_polish_corrections({fix("git hab", "GitHub")});
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().top(), "更新词典学习事件接受状态失败");
    EXPECT_EQ(aliases_of("GitHub"), Strings{"git hub"});

    // Dropping the table also removes its trigger, so this time recording itself fails. The texts
    // run from the outermost context inwards to SQLite's own message.
    test::dictionary_sql("DROP TABLE dictionary_learning_events;");
    auto recorded = dictionary::learn_from_polish_corrections({fix("git hab", "GitHub")});
    ASSERT_FALSE(recorded);
    const auto texts = recorded.error().texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "写入词典学习事件失败");
    EXPECT_EQ(texts[1], "更新学习事件 upsert 失败");
    EXPECT_NE(texts[2].find("no such table"), std::string::npos);
}

// An answer with tens of thousands of corrections for one term is read up to its bound, and
// each entry it changes is written once: the cost stays that of a few corrections.
TEST_F(DictionaryLearning, AHugeAnswerIsLearnedUpToItsBoundsInBoundedTime) {
    test::dictionary_sql(
        "CREATE TABLE alias_writes (id INTEGER);"
        "CREATE TRIGGER count_writes AFTER UPDATE OF aliases_json ON dictionary_entries"
        " BEGIN INSERT INTO alias_writes VALUES (NEW.id); END;");
    std::vector<DictionaryLearnedCorrection> corrections;
    // Odd numbers go to GitHub and even ones to JSON, so the part that is read splits evenly
    // between the two entries.
    for (int i = 0; i < 20'000; ++i)
        corrections.push_back(fix("git hub " + std::to_string(i), i % 2 ? "GitHub" : "JSON"));
    const auto started = std::chrono::steady_clock::now();
    const size_t taken = dictionary::MAX_CORRECTIONS_PER_ANSWER;
    EXPECT_EQ(learn(corrections), (LearnOutcome{taken, taken}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The extra one is the "git hub" alias given in SetUp.
    EXPECT_EQ(aliases_of("GitHub").size(), 1 + taken / 2);
    EXPECT_EQ(aliases_of("JSON").size(), taken / 2);
    {
        auto connection = dictionary::open_connection();
        auto writes = connection->prepare("SELECT COUNT(*), COUNT(DISTINCT id) FROM alias_writes;");
        ASSERT_TRUE(writes && *writes->step());
        // Two writes over two distinct ids: both entries were written once, however many aliases
        // they gained.
        EXPECT_EQ(writes->column_int64(0), 2);
        EXPECT_EQ(writes->column_int64(1), 2);
    }

    // Answer after answer, an entry stops learning once it holds its bound of aliases.
    for (int round = 1; aliases_of("GitHub").size() < dictionary::MAX_LEARNED_ALIASES; ++round) {
        // Ends the test with a failure if the list stops growing before it reaches its bound;
        // otherwise this loop would not finish.
        ASSERT_LT(round, 10);
        corrections.clear();
        // The round number keeps the sources new. Repeated ones would already be aliases and add
        // nothing.
        for (size_t i = 0; i < taken; ++i)
            corrections.push_back(fix(fmt::format("gh {} {}", round, i), "GitHub"));
        learn(corrections);
    }
    EXPECT_EQ(aliases_of("GitHub").size(), dictionary::MAX_LEARNED_ALIASES);
    // A full entry still has the correction recorded as an event, but gains no alias.
    EXPECT_EQ(learn({fix("one more", "GitHub")}), (LearnOutcome{1, 0}));
}

/*
 * Records text corrections as learning events and adds the confident ones to existing dictionary
 * entries as new aliases. Corrections are trimmed and filtered first; each one that remains is
 * then upserted as an event and, if it meets the confidence, alias limit and uniqueness checks,
 * becomes an alias of the enabled entry whose term it names. The value index answers which entries
 * hold a value, so its lock is held from before the database lease until the work ends. Events,
 * acceptance marks and alias writes share one transaction.
 */
#include "dictionary/learning.h"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.h"
#include "db/db.h"
#include "dictionary/dictionary.h"
#include "dictionary/value_index.h"

namespace sonvik::dictionary {

namespace {

// Keeps one row per normalized source, normalized target and kind. A repeat raises seen_count and
// takes over the newest spellings, while created_at_unix_ms, accepted_count and auto_applied stay
// as they were.
core::Status record_event(db::Connection& connection, const SanitizedLearnedCorrection& c,
                          int64_t now) {
    // The CASE is needed because SQLite's two-argument MAX gives NULL when either argument is
    // NULL. A stored 0.6 followed by 0.8 becomes 0.8, and a later event without confidence leaves
    // 0.8 in place.
    auto statement = connection.prepare(R"(INSERT INTO dictionary_learning_events (
            source_text,
            normalized_source_text,
            target_term,
            normalized_target_term,
            kind,
            confidence,
            seen_count,
            accepted_count,
            auto_applied,
            created_at_unix_ms,
            updated_at_unix_ms,
            last_seen_at_unix_ms
         ) VALUES (?1, ?2, ?3, ?4, 'term_alias', ?5, 1, 0, 0, ?6, ?6, ?6)
         ON CONFLICT(normalized_source_text, normalized_target_term, kind) DO UPDATE SET
            source_text = excluded.source_text,
            target_term = excluded.target_term,
            confidence = CASE
                WHEN excluded.confidence IS NULL THEN dictionary_learning_events.confidence
                WHEN dictionary_learning_events.confidence IS NULL THEN excluded.confidence
                ELSE MAX(dictionary_learning_events.confidence, excluded.confidence)
            END,
            seen_count = dictionary_learning_events.seen_count + 1,
            updated_at_unix_ms = excluded.updated_at_unix_ms,
            last_seen_at_unix_ms = excluded.last_seen_at_unix_ms;)");
    if (!statement)
        return core::failed(statement);
    return statement->run({statement->bind(1, c.source), statement->bind(2, c.normalized_source),
                           statement->bind(3, c.target), statement->bind(4, c.normalized_target),
                           c.confidence ? statement->bind(5, static_cast<double>(*c.confidence))
                                        : statement->bind_null(5),
                           statement->bind(6, now)});
}

// Expects record_event to have run for the same correction: this is a plain UPDATE, which would
// match no row and change nothing if the event did not exist.
core::Status mark_accepted(db::Connection& connection, const SanitizedLearnedCorrection& c,
                           int64_t now) {
    auto statement = connection.prepare(R"(UPDATE dictionary_learning_events
             SET accepted_count = accepted_count + 1,
                 auto_applied = 1,
                 updated_at_unix_ms = ?1
             WHERE normalized_source_text = ?2
               AND normalized_target_term = ?3
               AND kind = 'term_alias';)");
    if (!statement)
        return core::failed(statement);
    return statement->run({statement->bind(1, now), statement->bind(2, c.normalized_source),
                           statement->bind(3, c.normalized_target)});
}

// Drops corrections with an empty text or whose two texts normalize alike; takes the first
// MAX_CORRECTIONS_PER_ANSWER only.
std::vector<SanitizedLearnedCorrection> sanitize_learned_corrections(
    const std::vector<DictionaryLearnedCorrection>& corrections) {
    std::vector<SanitizedLearnedCorrection> kept;
    // The cap applies before filtering, so a dropped correction still uses up a place. The minimum
    // also keeps first() within the span, which requires a count no larger than its size.
    const size_t taken = std::min(corrections.size(), MAX_CORRECTIONS_PER_ANSWER);
    for (const auto& correction : std::span(corrections).first(taken)) {
        SanitizedLearnedCorrection c;
        c.source = std::string(text::trim(correction.source));
        c.target = std::string(text::trim(correction.target));
        if (c.source.empty() || c.target.empty())
            continue;
        c.normalized_source = normalize_term(c.source);
        c.normalized_target = normalize_term(c.target);
        // Text that survives trimming can still normalize to nothing, such as "---". "Foo-Bar" and
        // "foo bar" both normalize to "foo bar", so an alias between them would add nothing.
        if (c.normalized_source.empty() || c.normalized_target.empty() ||
            c.normalized_source == c.normalized_target)
            continue;
        c.confidence = correction.confidence;
        kept.push_back(std::move(c));
    }
    return kept;
}

// The entry a correction names: the first enabled one, in load order, whose normalized term
// is the target's.
core::Result<std::optional<StoredEntry>> find_target(db::Connection& connection,
                                                     const ValueIndex& values,
                                                     const std::string& normalized_target) {
    // The index also returns entries that hold the value as an alias or are disabled, hence the
    // checks in the loop. Rows come back in the order of the ids, so the loop finds the earliest
    // list place itself.
    auto held = load_entries_by_id(connection, values.holders({normalized_target}));
    if (!held)
        return core::failed(held);
    std::optional<std::pair<EntryPlace, StoredEntry>> first;
    for (auto& [place, entry] : *held) {
        if (entry.enabled && entry.normalized_term == normalized_target &&
            (!first || before(place, first->first)))
            first.emplace(place, std::move(entry));
    }
    if (!first)
        return std::nullopt;
    return std::move(first->second);
}

}  // namespace

core::Result<LearnOutcome> learn_from_polish_corrections(
    const std::vector<DictionaryLearnedCorrection>& corrections) {
    const auto cleaned = sanitize_learned_corrections(corrections);
    if (cleaned.empty())
        return LearnOutcome{};

    // The kept value index stands for the whole dictionary: the target and the entries a new
    // alias could clash with are the few rows that hold those values, so the dictionary is
    // never read whole with the connection held.
    ValueIndex& values = ValueIndex::shared();
    // Taken before the lease, the order the dictionary's other users of this lock must follow too;
    // the reverse order could deadlock. It must outlive the transaction below.
    auto held = values.lock();
    if (auto up = values.bring_up_to_date(); !up)
        return core::failed(up);
    return db::with_lease([&](db::Lease& lease) -> core::Result<LearnOutcome> {
        LearnOutcome outcome;
        db::Connection* connection = &*lease;
        // Repeated on the leased connection because the earlier update ran before this lease was
        // held; the lookups below rely on the result.
        if (auto refreshed = values.refresh(lease); !refreshed)
            return core::failed(refreshed);
        auto transaction = db::Transaction::begin(*connection);
        if (!transaction)
            return core::failed(transaction, "开启词典学习事务失败");
        const int64_t now = db::now_unix_ms();

        // The targets met so far, by normalized term (none: no enabled entry has it), with the
        // aliases they gained; each is written once, at the end. Later corrections of the call
        // see the new aliases through `adopted`.
        std::unordered_map<std::string, std::optional<StoredEntry>> targets;
        // Points into the values of `targets`. That is sound because unordered_map keeps its
        // elements in place when it rehashes, and nothing is erased.
        std::vector<StoredEntry*> changed;
        std::unordered_set<std::string> adopted;
        for (const auto& c : cleaned) {
            if (auto recorded = record_event(*connection, c, now); !recorded) {
                recorded.error().context("更新学习事件 upsert 失败");
                return core::failed(recorded, "写入词典学习事件失败");
            }
            ++outcome.events_recorded;

            // Written as a negated >= so that a NaN confidence is refused as well. The event above
            // is kept either way.
            if (!c.confidence || !(*c.confidence >= ADOPTION_CONFIDENCE))
                continue;
            // A missing target is remembered too, which saves a second lookup.
            auto known = targets.find(c.normalized_target);
            if (known == targets.end()) {
                auto target = find_target(*connection, values, c.normalized_target);
                if (!target)
                    return core::failed(target);
                known = targets.emplace(c.normalized_target, std::move(*target)).first;
            }
            std::optional<StoredEntry>& target = known->second;
            if (!target || target->aliases.size() >= MAX_LEARNED_ALIASES)
                continue;
            // A value some entry holds already, as its term or as an alias, the target's own
            // included.
            if (adopted.contains(c.normalized_source) ||
                !values.holders({c.normalized_source}).empty())
                continue;

            if (std::ranges::find(changed, &*target) == changed.end())
                changed.push_back(&*target);
            // The entry gets the trimmed spelling, while `adopted` holds the normalized one. With
            // confident "Jon" and then "jon" for the same target, and neither held before, the
            // second stops at the check above: two events recorded, one alias added.
            target->aliases.push_back(c.source);
            adopted.insert(c.normalized_source);
            if (auto accepted = mark_accepted(*connection, c, now); !accepted) {
                return core::failed(accepted, "更新词典学习事件接受状态失败");
            }
            ++outcome.aliases_added;
        }
        // Each write replaces the entry's whole alias list, so the loaded aliases and all those
        // gained go out together.
        for (const StoredEntry* entry : changed) {
            auto json = serialize_aliases(entry->aliases);
            if (!json) {
                return core::fail(
                    core::Error(json.error().root()).context("序列化学习后的别名失败"));
            }
            if (auto written = write_entry_aliases(*connection, *json, now, entry->id); !written)
                return core::failed(written, "自动追加学习别名失败");
        }
        // Any earlier failure returns before this point, so the counts reach the caller only once
        // the changes are committed.
        if (auto committed = transaction->commit(); !committed)
            return core::failed(committed, "提交词典学习事务失败");
        return outcome;
    });
}

}  // namespace sonvik::dictionary

#include "dictionary/matching.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/text.h"
#include "db/db.h"
#include "dictionary/dictionary.h"
#include "dictionary/match_index.h"
#include "dictionary/value_index.h"

namespace sonvik::dictionary {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What the index reads of a row: enabled rows only, with the texts it compares and keeps.
constexpr db::Sql MATCH_ROWS_SQL = R"(SELECT id, term, normalized_term, aliases_json, enabled,
                updated_at_unix_ms
             FROM dictionary_entries
             WHERE id > ?1
             ORDER BY id
             LIMIT ?2;)";
constexpr db::Sql MATCH_ROW_SQL = R"(SELECT id, term, normalized_term, aliases_json, enabled,
                updated_at_unix_ms
             FROM dictionary_entries
             WHERE id = ?1;)";

// One row of MATCH_ROWS_SQL, copied out of SQLite so that it can be prepared for matching with
// the connection given back.
struct ReadRow {
    int64_t id = 0;
    bool enabled = false;
    bool has_update_time = false;
    int64_t updated_at_unix_ms = 0;
    std::string term;
    std::string normalized_term;
    std::string aliases_json;

    MatchRow view() const {
        return {id, has_update_time, updated_at_unix_ms, term, normalized_term, aliases_json};
    }
};

core::Status read_row(const db::Statement& statement, ReadRow& row) {
    row.id = statement.column_int64(0);
    row.enabled = statement.column_int64(4) != 0;
    row.has_update_time = !statement.column_is_null(5);
    row.updated_at_unix_ms = statement.column_int64(5);
    std::string* texts[] = {&row.term, &row.normalized_term, &row.aliases_json};
    for (int column = 1; column <= 3; ++column) {
        auto text = statement.column_view(column);
        if (!text)
            return core::failed(text, "读取词典词条失败");
        texts[column - 1]->assign(*text);
    }
    return {};
}

// Rows read at a time when the index reads the whole table: they are copied out under the
// lease and prepared after it, so that nobody waits long for the connection.
constexpr int64_t ROWS_PER_READ = 1024;

// One part of the table, the rows after `after` in id order.
core::Status read_part(int64_t after, std::vector<ReadRow>& rows) {
    return db::with_lease([&](db::Lease& lease) -> core::Status {
        rows.clear();
        auto statement = core::context(lease->prepare(MATCH_ROWS_SQL), "准备查询词典失败");
        if (!statement)
            return core::failed(statement);
        if (auto bound =
                db::all_bound({statement->bind(1, after), statement->bind(2, ROWS_PER_READ)});
            !bound)
            return core::failed(bound, "准备查询词典失败");
        return statement->each_row("读取词典词条失败", [&](const db::Statement& row) {
            return read_row(row, rows.emplace_back());
        });
    });
}

// Every enabled row, in id order (the table's own, which SQLite walks without sorting); the
// load order is applied by the index to the candidates, from each entry's update time and id.
// False when it was stopped before the end.
core::Result<bool> read_all_rows(MatchIndex& index, std::stop_token stop) {
    index.begin_reading();
    std::vector<ReadRow> rows;
    for (int64_t after = std::numeric_limits<int64_t>::min();;) {
        if (stop.stop_requested())
            return false;
        if (auto read = read_part(after, rows); !read)
            return core::failed(read);
        for (const ReadRow& row : rows) {
            if (row.enabled)
                index.read(row.view());
        }
        if (rows.size() < size_t(ROWS_PER_READ))
            break;
        after = rows.back().id;
    }
    index.end_reading();
    return true;
}

// The rows written since the index last looked, read again one by one.
core::Status read_rows(db::Connection& connection, const std::vector<int64_t>& ids,
                       MatchIndex& index) {
    if (ids.empty())
        return {};
    auto statement = core::context(connection.prepare(MATCH_ROW_SQL), "准备查询词典失败");
    if (!statement)
        return core::failed(statement);
    ReadRow row;
    for (int64_t id : ids) {
        auto found = statement->step_for(id);
        if (!found)
            return core::failed(found, "读取词典词条失败");
        if (*found) {
            if (auto read = read_row(*statement, row); !read)
                return read;
        }
        const MatchRow view = row.view();
        index.update(id, *found && row.enabled ? &view : nullptr);
    }
    return {};
}

// The index, kept between calls and told by the shared connection which rows the program has
// written since: a call reads only those again, and the whole table only when another
// program has changed the file or it was opened afresh. Each call sees the dictionary as
// the database holds it at that moment.
struct IndexCache {
    // Held while the index is brought up to date and matched against.
    std::mutex mutex;
    db::ChangeCursor cursor;
    std::unique_ptr<MatchIndex> index;
};

// Never destroyed: the index may still be in use by a worker while the program exits.
IndexCache& index_cache() {
    static auto* cache = new IndexCache();
    return *cache;
}

// How many whole readings a call makes at most while another program goes on writing.
constexpr int READINGS = 3;

// The index as the database holds the dictionary now, for a caller that holds the mutex; none
// when it was stopped first.
core::Result<const MatchIndex*> current_index(IndexCache& cache, std::stop_token stop = {}) {
    auto brought_up = [&]() -> core::Result<bool> {
        // A whole reading gives the connection back between its parts: the rows written
        // meanwhile are read again after it, and when another program wrote meanwhile (which
        // rows cannot be told) the table is read again.
        for (int readings = 0;; ++readings) {
            auto known = db::with_lease([&](db::Lease& lease) -> core::Result<bool> {
                auto changed = lease.take_changes(cache.cursor, "dictionary_entries");
                if (!changed || !cache.index)
                    return false;
                if (auto read = read_rows(*lease, *changed, *cache.index); !read)
                    return core::failed(read);
                return true;
            });
            if (!known || *known)
                return known;
            // Another program writing all the time: this call answers from its last whole
            // reading, and the cursor is left knowing nothing, so that the next call reads
            // the table again rather than take what it missed for read.
            if (readings == READINGS && cache.index) {
                cache.cursor = {};
                return true;
            }
            if (!cache.index)
                cache.index = std::make_unique<MatchIndex>();
            auto read = read_all_rows(*cache.index, stop);
            if (!read || !*read)
                return read;
        }
    }();
    if (!brought_up || !*brought_up) {
        // Half brought up to date: the next call starts from nothing.
        cache.index.reset();
        cache.cursor = {};
        if (!brought_up)
            return core::failed(brought_up);
        return nullptr;
    }
    return cache.index.get();
}

}  // namespace

std::vector<TextToken> tokenize(std::string_view transcript) {
    std::vector<TextToken> tokens;
    size_t i = 0;
    while (i < transcript.size()) {
        if (!is_ascii_alnum(transcript[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < transcript.size() && is_ascii_alnum(transcript[i]))
            ++i;
        tokens.push_back({text::ascii_lower(transcript.substr(start, i - start)), start, i});
    }
    return tokens;
}

void collect_candidates_for_variant(std::string_view transcript,
                                    const std::vector<TextToken>& tokens, int64_t entry_id,
                                    std::string_view term, std::string_view variant_text,
                                    std::string_view normalized_variant, bool is_alias,
                                    std::vector<MatchCandidate>& out) {
    MatchIndex(entry_id, term, variant_text, normalized_variant, is_alias)
        .find(transcript, tokens, out);
}

core::Result<std::vector<MatchCandidate>> collect_match_candidates(std::string_view transcript) {
    IndexCache& cache = index_cache();
    std::lock_guard lock(cache.mutex);
    auto index = current_index(cache);
    if (!index)
        return core::failed(index);
    std::vector<MatchCandidate> candidates;
    if ((*index)->empty() || text::is_blank(transcript))
        return candidates;
    (*index)->find(transcript, tokenize(transcript), candidates);
    return candidates;
}

std::vector<MatchCandidate> select_non_overlapping_candidates(
    std::vector<MatchCandidate> candidates) {
    std::ranges::stable_sort(candidates, [](const MatchCandidate& a, const MatchCandidate& b) {
        if (a.start != b.start)
            return a.start < b.start;
        if (a.end - a.start != b.end - b.start)
            return a.end - a.start > b.end - b.start;
        if (a.match_type != b.match_type)
            return a.match_type < b.match_type;
        return a.is_alias && !b.is_alias;
    });
    std::vector<MatchCandidate> selected;
    for (auto& candidate : candidates) {
        if (selected.empty() || candidate.start >= selected.back().end)
            selected.push_back(std::move(candidate));
    }
    return selected;
}

core::Result<std::vector<DictionaryHit>> collect_polish_candidates(std::string_view transcript) {
    auto candidates = collect_match_candidates(transcript);
    if (!candidates)
        return core::failed(candidates);
    std::vector<DictionaryHit> hits;
    for (auto& candidate : select_non_overlapping_candidates(std::move(*candidates))) {
        // The term already stands exactly as the user wrote it: nothing to correct.
        if (candidate.matched_text == candidate.term)
            continue;
        hits.push_back({std::move(candidate.term), std::move(candidate.matched_text),
                        candidate.entry_id, candidate.match_type});
    }
    return hits;
}

core::Status record_hits(const std::vector<DictionaryHit>& hits) {
    if (hits.empty())
        return {};
    std::map<int64_t, int64_t> counts;
    for (const auto& hit : hits)
        ++counts[hit.entry_id];
    return db::with_lease([&](db::Lease& lease) -> core::Status {
        db::Connection* connection = &*lease;
        const int64_t now = db::now_unix_ms();
        auto transaction = db::Transaction::begin(*connection);
        if (!transaction)
            return core::failed(transaction, "开启词典命中事务失败");
        for (const auto& [id, count] : counts) {
            auto counted = [&]() -> core::Status {
                auto statement = connection->prepare(R"(UPDATE dictionary_entries
             SET match_count = match_count + ?1,
                 last_matched_at_unix_ms = ?2,
                 updated_at_unix_ms = ?2
             WHERE id = ?3;)");
                if (!statement)
                    return core::failed(statement);
                for (auto bound :
                     {statement->bind(1, count), statement->bind(2, now), statement->bind(3, id)}) {
                    if (!bound)
                        return bound;
                }
                return statement->run();
            }();
            if (!counted)
                return core::context(std::move(counted), "写入词典命中统计失败");
        }
        return core::context(transaction->commit(), "提交词典命中事务失败");
    });
}

void prepare(std::stop_token stop) {
    // Nothing to read yet; opening would make the file.
    std::error_code missing;
    if (!std::filesystem::exists(db::database_path(), missing))
        return;
    {
        IndexCache& cache = index_cache();
        std::lock_guard lock(cache.mutex);
        (void)current_index(cache, stop);
    }
    if (stop.stop_requested())
        return;
    ValueIndex& values = ValueIndex::shared();
    auto held = values.lock();
    (void)values.bring_up_to_date(stop);
}

}  // namespace sonvik::dictionary

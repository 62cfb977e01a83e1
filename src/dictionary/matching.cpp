#include "dictionary/matching.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// A text column as SQLite holds it, valid until the next step: comparing it with what the
// index kept costs no copy. NULL reads as an empty text, as everywhere else.
core::Result<std::string_view> column_view(db::Connection& connection, sqlite3_stmt* statement,
                                           int index) {
    const unsigned char* text = sqlite3_column_text(statement, index);
    if (text == nullptr) {
        if (sqlite3_column_type(statement, index) == SQLITE_NULL)
            return std::string_view();
        // Converting the value to text ran out of memory.
        return std::unexpected(connection.error());
    }
    return std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(statement, index)));
}

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

core::Result<RawStatement> prepare_raw(db::Connection& connection, db::Sql sql) {
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &raw, nullptr);
    RawStatement statement(raw);
    if (prepared != SQLITE_OK)
        return std::unexpected(connection.error().context("准备查询词典失败"));
    return statement;
}

// Steps the statement once: the row it stands on, with `enabled` false for a disabled one;
// none at its end.
core::Result<std::optional<MatchRow>> step_row(db::Connection& connection, sqlite3_stmt* statement,
                                               bool& enabled) {
    const int stepped = sqlite3_step(statement);
    if (stepped == SQLITE_DONE)
        return std::nullopt;
    if (stepped != SQLITE_ROW)
        return std::unexpected(connection.error().context("读取词典词条失败"));
    MatchRow row;
    row.id = sqlite3_column_int64(statement, 0);
    enabled = sqlite3_column_int64(statement, 4) != 0;
    row.has_update_time = sqlite3_column_type(statement, 5) != SQLITE_NULL;
    row.updated_at_unix_ms = sqlite3_column_int64(statement, 5);
    std::string_view* texts[] = {&row.term, &row.normalized_term, &row.aliases_json};
    for (int column = 1; column <= 3; ++column) {
        auto text = column_view(connection, statement, column);
        if (!text)
            return std::unexpected(std::move(text.error()).context("读取词典词条失败"));
        *texts[column - 1] = *text;
    }
    return row;
}

// Rows read at a time when the index reads the whole table: in between the connection is
// given back, so that the settings window never waits long for it.
constexpr int64_t ROWS_PER_READ = 2048;

// Every enabled row, in id order (the table's own, which SQLite walks without sorting); the
// load order is applied by the index to the candidates, from each entry's update time and id.
core::Status read_all_rows(MatchIndex& index) {
    index.begin_reading();
    int64_t after = std::numeric_limits<int64_t>::min();
    for (bool more = true; more;) {
        auto connection = db::lease_app_database();
        if (!connection)
            return std::unexpected(std::move(connection.error()));
        auto statement = prepare_raw(**connection, MATCH_ROWS_SQL);
        if (!statement)
            return std::unexpected(std::move(statement.error()));
        sqlite3_bind_int64(statement->get(), 1, after);
        sqlite3_bind_int64(statement->get(), 2, ROWS_PER_READ);
        int64_t rows = 0;
        for (;;) {
            bool enabled = false;
            auto row = step_row(**connection, statement->get(), enabled);
            if (!row)
                return std::unexpected(std::move(row.error()));
            if (!*row)
                break;
            ++rows;
            after = (*row)->id;
            if (enabled)
                index.read(**row);
        }
        more = rows == ROWS_PER_READ;
    }
    index.end_reading();
    return {};
}

// The rows written since the index last looked, read again one by one.
core::Status read_rows(db::Connection& connection, const std::vector<int64_t>& ids,
                       MatchIndex& index) {
    if (ids.empty())
        return {};
    auto statement = prepare_raw(connection, MATCH_ROW_SQL);
    if (!statement)
        return std::unexpected(std::move(statement.error()));
    for (int64_t id : ids) {
        sqlite3_reset(statement->get());
        sqlite3_bind_int64(statement->get(), 1, id);
        bool enabled = false;
        auto row = step_row(connection, statement->get(), enabled);
        if (!row)
            return std::unexpected(std::move(row.error()));
        index.update(id, *row && enabled ? &**row : nullptr);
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

// The index as the database holds the dictionary now, for a caller that holds the mutex.
core::Result<const MatchIndex*> current_index(IndexCache& cache) {
    auto brought_up = [&]() -> core::Status {
        // A whole reading gives the connection back between its parts: the rows written
        // meanwhile are read again after it.
        for (int readings = 0;; ++readings) {
            {
                auto connection = db::lease_app_database();
                if (!connection)
                    return std::unexpected(std::move(connection.error()));
                auto changed = connection->take_changes(cache.cursor, "dictionary_entries");
                if (changed && cache.index)
                    return read_rows(**connection, *changed, *cache.index);
                // Another program writing all the time: its later writes wait for the next
                // call.
                if (readings == 2 && cache.index)
                    return {};
            }
            if (!cache.index)
                cache.index = std::make_unique<MatchIndex>();
            if (auto read = read_all_rows(*cache.index); !read)
                return read;
        }
    }();
    if (!brought_up) {
        // Half brought up to date: the next call starts from nothing.
        cache.index.reset();
        cache.cursor = {};
        return std::unexpected(std::move(brought_up.error()));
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
        return std::unexpected(std::move(index.error()));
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
        return std::unexpected(std::move(candidates.error()));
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
    auto lease = db::lease_app_database();
    if (!lease)
        return std::unexpected(std::move(lease.error()));
    db::Connection* connection = &**lease;
    std::map<int64_t, int64_t> counts;
    for (const auto& hit : hits)
        ++counts[hit.entry_id];
    const int64_t now = db::now_unix_ms();

    auto transaction = db::Transaction::begin(*connection);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()).context("开启词典命中事务失败"));
    for (const auto& [id, count] : counts) {
        auto counted = [&]() -> core::Status {
            auto statement = connection->prepare(R"(UPDATE dictionary_entries
             SET match_count = match_count + ?1,
                 last_matched_at_unix_ms = ?2,
                 updated_at_unix_ms = ?2
             WHERE id = ?3;)");
            if (!statement)
                return std::unexpected(std::move(statement.error()));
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
}

void prepare(std::stop_token stop) {
    // Nothing to read yet; opening would make the file.
    std::error_code missing;
    if (!std::filesystem::exists(db::database_path(), missing))
        return;
    {
        IndexCache& cache = index_cache();
        std::lock_guard lock(cache.mutex);
        (void)current_index(cache);
    }
    if (stop.stop_requested())
        return;
    if (auto lease = db::lease_app_database())
        (void)ValueIndex::shared().refresh(*lease);
}

}  // namespace sonvik::dictionary

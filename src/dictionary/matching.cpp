#include "dictionary/matching.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/text.h"
#include "db/db.h"
#include "dictionary/dictionary.h"
#include "dictionary/match_index.h"

namespace sonvik::dictionary {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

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

// Brings the index up to what the table holds now: every enabled row is read, and the index
// prepares again only the entries whose texts differ from what it kept. The rows come in id
// order, the table's own, which SQLite walks without sorting; the load order is applied by
// the index to the candidates, from each entry's update time and id.
core::Status read_enabled_entries(db::Connection& connection, MatchIndex& index) {
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(connection.handle(), R"(SELECT id, term,
                normalized_term, aliases_json, enabled, updated_at_unix_ms
             FROM dictionary_entries
             ORDER BY id;)",
                                            -1, &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(raw);
    if (prepared != SQLITE_OK)
        return std::unexpected(connection.error().context("准备查询词典失败"));
    index.begin_reading();
    for (;;) {
        const int stepped = sqlite3_step(statement.get());
        if (stepped == SQLITE_DONE)
            break;
        if (stepped != SQLITE_ROW)
            return std::unexpected(connection.error().context("读取词典词条失败"));
        if (sqlite3_column_int64(statement.get(), 4) == 0)
            continue;
        MatchRow row;
        row.id = sqlite3_column_int64(statement.get(), 0);
        row.has_update_time = sqlite3_column_type(statement.get(), 5) != SQLITE_NULL;
        row.updated_at_unix_ms = sqlite3_column_int64(statement.get(), 5);
        std::string_view* texts[] = {&row.term, &row.normalized_term, &row.aliases_json};
        for (int column = 1; column <= 3; ++column) {
            auto text = column_view(connection, statement.get(), column);
            if (!text)
                return std::unexpected(std::move(text.error()).context("读取词典词条失败"));
            *texts[column - 1] = *text;
        }
        index.read(row);
    }
    index.end_reading();
    return {};
}

// The index of the last call is kept with the connection it was read through. A later call
// asks SQLite on that connection whether any other connection has committed a change since
// (the data version), and reads the entries again only then: each call still sees the
// dictionary as the database holds it at that moment. A file that was replaced or removed is
// opened afresh, as every call did before.
struct IndexCache {
    std::mutex mutex;
    std::optional<db::Connection> connection;
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    std::optional<int64_t> data_version;
    // Read under the mutex only: it is brought up to date in place.
    std::unique_ptr<MatchIndex> index;
};

IndexCache& index_cache() {
    static IndexCache cache;
    return cache;
}

bool same_file(const IndexCache& cache, const std::filesystem::path& path) {
    struct stat now {};
    return cache.connection && path == cache.path && ::stat(path.c_str(), &now) == 0 &&
           now.st_dev == cache.device && now.st_ino == cache.inode;
}

std::optional<int64_t> data_version(db::Connection& connection) {
    auto statement = connection.prepare("PRAGMA data_version;");
    if (!statement)
        return std::nullopt;
    auto row = statement->step();
    if (!row || !*row)
        return std::nullopt;
    return statement->column_int64(0);
}

// The index as the database holds the dictionary now, for a caller that holds the mutex.
core::Result<const MatchIndex*> current_index(IndexCache& cache) {
    const auto path = db::database_path();
    if (!same_file(cache, path)) {
        cache.connection.reset();
        cache.data_version.reset();
        cache.index.reset();
        auto connection = open_connection();
        if (!connection)
            return std::unexpected(std::move(connection.error()));
        cache.connection = std::move(*connection);
        cache.path = path;
        struct stat opened {};
        ::stat(path.c_str(), &opened);
        cache.device = opened.st_dev;
        cache.inode = opened.st_ino;
    }
    // Read before the entries: a change committed in between makes the next call read again.
    const auto version = data_version(*cache.connection);
    if (version && version == cache.data_version && cache.index)
        return cache.index.get();
    if (!cache.index)
        cache.index = std::make_unique<MatchIndex>();
    if (auto read = read_enabled_entries(*cache.connection, *cache.index); !read) {
        // Half brought up to date: the next call starts from nothing.
        cache.connection.reset();
        cache.data_version.reset();
        cache.index.reset();
        return std::unexpected(std::move(read.error()));
    }
    cache.data_version = version;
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
    auto connection = open_connection();
    if (!connection)
        return std::unexpected(std::move(connection.error()));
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

}  // namespace sonvik::dictionary

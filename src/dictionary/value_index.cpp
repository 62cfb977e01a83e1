/*
 * Keeps the dictionary's normalized values in memory as two mirrored maps, from entry id to its
 * values and from value to the ids holding it. A cursor follows changes to the table: when the
 * changed rows are known, only those are read again, otherwise the whole table is.
 * bring_up_to_date does the long reading in parts, giving up the connection between them, while
 * refresh finishes the job under the caller's lease. holders looks only at the maps, so its answer
 * is as fresh as the last successful refresh.
 */
#include "dictionary/value_index.h"

#include <algorithm>
#include <limits>

#include "dictionary/dictionary.h"

namespace sonvik::dictionary {

namespace {

// The normalized values of one row: its stored normalized term, then its aliases' forms.
std::vector<std::string> values_of(const std::string& aliases_json, std::string normalized_term) {
    // An alias that normalizes to nothing is left out, or unrelated entries would be listed
    // together under the empty value. Repeated values may remain; hold and forget cope with them.
    std::vector<std::string> values{std::move(normalized_term)};
    for (const auto& alias : parse_aliases_json(aliases_json)) {
        if (std::string normalized = normalize_term(alias); !normalized.empty())
            values.push_back(std::move(normalized));
    }
    return values;
}

// Each part continues after the last id read instead of at an offset, so rows deleted between two
// parts do not shift the rest. read_raw relies on this column order, which ROW_SQL shares.
constexpr db::Sql PART_SQL =
    "SELECT id, normalized_term, aliases_json FROM dictionary_entries WHERE id > ?1"
    " ORDER BY id LIMIT ?2;";
constexpr db::Sql ROW_SQL =
    "SELECT id, normalized_term, aliases_json FROM dictionary_entries WHERE id = ?1;";

// Rows read at a time by a reading in parts.
constexpr int64_t ROWS_PER_PART = 2048;

struct RawValues {
    int64_t id = 0;
    std::string normalized_term;
    std::string aliases_json;
};

// Copies the row the statement stands on.
core::Status read_raw(const db::Statement& row, RawValues& raw) {
    auto normalized = row.column_view(1);
    auto aliases = row.column_view(2);
    // Both texts are checked before `raw` is touched, so a failed row leaves it unchanged.
    for (auto* text : {&normalized, &aliases}) {
        if (!*text)
            return core::failed(*text, "读取词典词条失败");
    }
    raw.id = row.column_int64(0);
    raw.normalized_term.assign(*normalized);
    raw.aliases_json.assign(*aliases);
    return {};
}

core::Status read_raw_part(db::Connection& connection, int64_t after, int64_t limit,
                           std::vector<RawValues>& rows) {
    rows.clear();
    auto statement = core::context(connection.prepare(PART_SQL), "准备查询词典失败");
    if (!statement)
        return core::failed(statement);
    if (auto bound = db::all_bound({statement->bind(1, after), statement->bind(2, limit)}); !bound)
        return core::failed(bound, "准备查询词典失败");
    return statement->each_row("读取词典词条失败", [&](const db::Statement& row) {
        return read_raw(row, rows.emplace_back());
    });
}

}  // namespace

ValueIndex& ValueIndex::shared() {
    // Never destroyed, like the connection it follows.
    static auto* index = new ValueIndex();
    return *index;
}

// The id's own value list tells which holder lists to visit, so it is erased last. A value that
// occurs twice may already be gone from holders_ on the second pass, which is why a missing one is
// passed over.
void ValueIndex::forget(int64_t id) {
    auto held = values_.find(id);
    if (held == values_.end())
        return;
    for (const auto& value : held->second) {
        auto listed = holders_.find(value);
        if (listed == holders_.end())
            continue;
        std::erase(listed->second, id);
        if (listed->second.empty())
            holders_.erase(listed);
    }
    values_.erase(held);
}

// An id already held must go through forget first, or its old values would keep listing it. For
// values "api", "api" the id is listed once.
void ValueIndex::hold(int64_t id, std::vector<std::string> values) {
    for (const auto& value : values) {
        auto listed = holders_.find(value);
        if (listed == holders_.end())
            listed = holders_.emplace(value, std::vector<int64_t>()).first;
        if (std::ranges::find(listed->second, id) == listed->second.end())
            listed->second.push_back(id);
    }
    values_[id] = std::move(values);
}

core::Result<int64_t> ValueIndex::read_part(db::Connection& connection, int64_t after,
                                            int64_t limit) {
    std::vector<RawValues> rows;
    if (auto read = read_raw_part(connection, after, limit, rows); !read)
        return core::failed(read);
    for (auto& row : rows)
        hold(row.id, values_of(row.aliases_json, std::move(row.normalized_term)));
    return rows.empty() ? after : rows.back().id;
}

// True means the whole table was read, false that a stop came first. After false or an error the
// maps are incomplete and the caller must leave read_ unset.
core::Result<bool> ValueIndex::read_all_in_parts(std::stop_token stop) {
    holders_.clear();
    values_.clear();
    std::vector<RawValues> rows;
    for (int64_t after = std::numeric_limits<int64_t>::min();;) {
        if (stop.stop_requested())
            return false;
        // Only the copying holds the connection; the aliases are parsed and normalized after.
        auto read = db::with_lease(
            [&](db::Lease& lease) { return read_raw_part(*lease, after, ROWS_PER_PART, rows); });
        if (!read)
            return core::failed(read);
        for (auto& row : rows)
            hold(row.id, values_of(row.aliases_json, std::move(row.normalized_term)));
        // A part that is not full is the last. 5000 rows take parts of 2048, 2048 and 904; exactly
        // 4096 rows take a third, empty one.
        if (rows.size() < size_t(ROWS_PER_PART))
            return true;
        after = rows.back().id;
    }
}

core::Status ValueIndex::read_rows(db::Connection& connection, const std::vector<int64_t>& ids) {
    if (ids.empty())
        return {};
    auto statement = core::context(connection.prepare(ROW_SQL), "准备查询词典失败");
    if (!statement)
        return core::failed(statement);
    RawValues raw;
    for (int64_t id : ids) {
        // Forgetting comes before the lookup, so a deleted row simply disappears and a changed one
        // leaves no old values behind.
        forget(id);
        auto row = statement->step_for(id);
        if (!row)
            return core::failed(row, "读取词典词条失败");
        if (!*row)
            continue;  // deleted
        if (auto read = read_raw(*statement, raw); !read)
            return read;
        hold(id, values_of(raw.aliases_json, std::move(raw.normalized_term)));
    }
    return {};
}

core::Status ValueIndex::bring_up_to_date(std::stop_token stop) {
    // The rows the program wrote during a reading in parts are read again after it; when
    // another program wrote meanwhile, which rows cannot be told and the table is read again.
    // Past a few readings, refresh() reads it whole under its lease.
    for (int readings = 0;; ++readings) {
        auto known = db::with_lease([&](db::Lease& lease) -> core::Result<bool> {
            // Changes are taken even when nothing has been read yet: this sets the cursor before
            // the reading starts, so that the next round learns of rows written during it.
            auto changed = lease.take_changes(cursor_, "dictionary_entries");
            if (!changed || !read_)
                return false;
            if (auto read = read_rows(*lease, *changed); !read)
                return core::failed(read);
            return true;
        });
        if (known && *known)
            return {};
        read_ = false;
        // Rounds 0, 1 and 2 may each read the table; round 3 gives up. That still returns success,
        // with read_ unset and the cursor cleared so that refresh starts over.
        if (!known || readings == 3) {
            cursor_ = {};
            return known ? core::Status() : core::failed(known);
        }
        auto read = read_all_in_parts(stop);
        // A requested stop also counts as success and leaves the index marked unread.
        if (!read || !*read) {
            cursor_ = {};
            return read ? core::Status() : core::failed(read);
        }
        read_ = true;
    }
}

core::Status ValueIndex::refresh(db::Lease& lease) {
    auto changed = lease.take_changes(cursor_, "dictionary_entries");
    core::Status read;
    if (changed && read_) {
        read = read_rows(*lease, *changed);
    } else {
        holders_.clear();
        values_.clear();
        auto last = read_part(*lease, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max());
        if (!last)
            read = core::failed(last);
    }
    // A failure may have left some rows forgotten and not read again, so the whole index is marked
    // unread and the next call reads everything.
    read_ = read.has_value();
    if (!read_)
        cursor_ = {};
    return read;
}

std::vector<int64_t> ValueIndex::holders(const std::vector<std::string_view>& values) const {
    std::vector<int64_t> ids;
    for (std::string_view value : values) {
        if (auto listed = holders_.find(value); listed != holders_.end())
            ids.insert(ids.end(), listed->second.begin(), listed->second.end());
    }
    // An entry holding several of the values is collected several times, and unique removes only
    // neighbours, so sorting comes first: 3, 7 and 7 become 3 and 7.
    std::ranges::sort(ids);
    ids.erase(std::ranges::unique(ids).begin(), ids.end());
    return ids;
}

}  // namespace sonvik::dictionary

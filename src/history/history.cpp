#include "history/history.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>

#include "core/process_state.h"
#include "logger.h"

namespace sonvik::history {

namespace {

const logger::Target LOG{"sonvik::history"};

constexpr db::Sql SCHEMA_SQL = R"(CREATE TABLE IF NOT EXISTS recognition_history (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        audio_path TEXT NOT NULL,
        raw_text TEXT NOT NULL,
        polished_text TEXT NOT NULL,
        recognized_at_unix_ms INTEGER NOT NULL,
        recognized_at TEXT NOT NULL,
        asr_elapsed_ms INTEGER NOT NULL,
        polish_elapsed_ms INTEGER NOT NULL
    );
    CREATE INDEX IF NOT EXISTS idx_recognition_history_recognized_at
    ON recognition_history(recognized_at_unix_ms DESC);)";

int64_t clamp_to_i64(uint64_t value) {
    constexpr auto MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(value > MAX ? MAX : value);
}

// File names are bytes; the column is text, so what is not UTF-8 becomes U+FFFD (one for
// each maximal ill-formed piece).
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    int32_t i = 0;
    const auto length = static_cast<int32_t>(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    return out;
}

core::Result<RecognitionRecord> read_row(const db::Statement& row) {
    RecognitionRecord record;
    record.id = row.column_int64(0);
    for (auto [index, field] :
         {std::pair{1, &record.audio_path}, std::pair{2, &record.raw_text},
          std::pair{3, &record.polished_text}, std::pair{4, &record.recognized_at}}) {
        auto text = row.column_text(index);
        if (!text)
            return core::failed(text);
        *field = std::move(*text);
    }
    record.asr_elapsed_ms = row.column_int64(5);
    record.polish_elapsed_ms = row.column_int64(6);
    return record;
}

}  // namespace

core::Result<db::Connection> open_connection() {
    return db::open_app_database();
}

void ensure_db_exists() {
    // A database made afresh in place of a damaged one gets these tables too.
    db::add_schema(SCHEMA_SQL);
    auto created = db::with_lease([](db::Lease& connection) -> core::Status {
        return core::context(connection->execute_batch(SCHEMA_SQL), "执行建表 SQL 失败");
    });
    if (!created)
        LOG.error("初始化识别记录数据库失败: {}", created.error().chain());
}

namespace {

std::atomic<void (*)()> INSERT_LISTENER{nullptr};
const bool RESETS = core::register_reset([] { INSERT_LISTENER = nullptr; });

}  // namespace

void on_record_inserted(void (*listener)()) {
    INSERT_LISTENER = listener;
}

core::Status insert_record(const NewRecognitionRecord& record) {
    auto inserted = db::with_lease([&](db::Lease& connection) -> core::Status {
        auto statement = connection->prepare(R"(INSERT INTO recognition_history (
            audio_path, raw_text, polished_text, recognized_at_unix_ms, recognized_at, asr_elapsed_ms, polish_elapsed_ms
        ) VALUES (?1, ?2, ?3, ?4, datetime(?4 / 1000, 'unixepoch', 'localtime'), ?5, ?6);)");
        if (!statement)
            return core::failed(statement, "插入识别记录失败");
        for (auto status :
             {statement->bind(1, lossy_utf8(record.audio_path.native())),
              statement->bind(2, record.raw_text), statement->bind(3, record.polished_text),
              statement->bind(4, clamp_to_i64(record.recognized_at_unix_ms)),
              statement->bind(5, clamp_to_i64(record.asr_elapsed_ms)),
              statement->bind(6, clamp_to_i64(record.polish_elapsed_ms))}) {
            if (!status)
                return core::context(std::move(status), "插入识别记录失败");
        }
        return core::context(statement->run(), "插入识别记录失败");
    });
    if (auto* listener = INSERT_LISTENER.load(); inserted && listener)
        listener();
    return inserted;
}

namespace {

// The rows of a statement that selects read_row()'s columns and then the time, with their keys.
core::Status read_records(db::Statement& statement, RecentPage& page) {
    return statement.each_row("读取识别记录失败", [&](const db::Statement& row) {
        auto record = read_row(row);
        if (!record)
            return core::Status(core::failed(record, "读取识别记录失败"));
        page.keys.push_back({row.column_int64(7), record->id});
        page.records.push_back(std::move(*record));
        return core::Status();
    });
}

core::Result<RecentPage> read_page(db::Connection& connection, std::optional<HistoryKey> after,
                                   uint64_t limit) {
    // The index on the time holds the id too: the page is read from the index, from the row
    // after `after` on, whatever the number of rows before it.
    auto statement = connection.prepare(
        R"(SELECT id, audio_path, raw_text, polished_text, recognized_at, asr_elapsed_ms, polish_elapsed_ms,
                  recognized_at_unix_ms
             FROM recognition_history
             WHERE (recognized_at_unix_ms, id) < (?2, ?3)
             ORDER BY recognized_at_unix_ms DESC, id DESC
             LIMIT ?1;)");
    if (!statement)
        return core::failed(statement, "准备查询识别记录失败");
    constexpr int64_t NEWEST = std::numeric_limits<int64_t>::max();
    // One row past the page tells whether there is a next one.
    int64_t fetch = clamp_to_i64(limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1);
    for (auto status : {statement->bind(1, fetch),
                        statement->bind(2, after ? after->recognized_at_unix_ms : NEWEST),
                        statement->bind(3, after ? after->id : NEWEST)}) {
        if (!status)
            return core::failed(status, "查询识别记录失败");
    }
    RecentPage page;
    if (auto read = read_records(*statement, page); !read)
        return core::failed(read);
    if (page.records.size() > limit) {
        page.has_more = true;
        page.records.resize(limit);
        page.keys.resize(limit);
    }
    if (!page.keys.empty())
        page.last = page.keys.back();
    return page;
}

core::Result<RecentPage> read_above(db::Connection& connection, int64_t above) {
    auto statement = connection.prepare(
        R"(SELECT id, audio_path, raw_text, polished_text, recognized_at, asr_elapsed_ms, polish_elapsed_ms,
                  recognized_at_unix_ms
             FROM recognition_history
             WHERE id > ?1;)");
    if (!statement)
        return core::failed(statement, "准备查询识别记录失败");
    if (auto bound = statement->bind(1, above); !bound)
        return core::failed(bound, "查询识别记录失败");
    RecentPage read;
    if (auto rows = read_records(*statement, read); !rows)
        return core::failed(rows);
    // A range of ids, which SQLite walks in the table itself: ordered by time it would walk
    // the time index over every row instead. The few rows are put in list order here.
    std::vector<size_t> order(read.records.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::ranges::sort(order, [&](size_t a, size_t b) {
        return std::pair(read.keys[a].recognized_at_unix_ms, read.keys[a].id) >
               std::pair(read.keys[b].recognized_at_unix_ms, read.keys[b].id);
    });
    RecentPage page;
    for (size_t i : order) {
        page.records.push_back(std::move(read.records[i]));
        page.keys.push_back(read.keys[i]);
    }
    if (!page.keys.empty())
        page.last = page.keys.back();
    return page;
}

}  // namespace

core::Result<RecentPage> list_recent_page(std::optional<HistoryKey> after, uint64_t limit) {
    return db::with_lease([&](db::Lease& lease) { return read_page(*lease, after, limit); });
}

core::Result<RecentPage> list_records_above(int64_t above) {
    return db::with_lease([&](db::Lease& lease) { return read_above(*lease, above); });
}

core::Result<RecordCount> count_records_above(std::optional<int64_t> above) {
    // The opener's errors stand as they are; the count's own carry its context.
    return db::with_lease([&](db::Lease& connection) -> core::Result<RecordCount> {
        auto counted = [&]() -> core::Result<RecordCount> {
            // One statement, so both figures come from the same state of the file; the count of
            // the whole table has SQLite's own shortcut, the rows above an id are a range of ids.
            auto statement =
                above ? connection->prepare(
                            "SELECT COUNT(*), MAX(id) FROM recognition_history WHERE id > ?1;")
                      : connection->prepare(
                            "SELECT (SELECT COUNT(*) FROM recognition_history), "
                            "(SELECT MAX(id) FROM recognition_history);");
            if (!statement)
                return core::failed(statement);
            if (above) {
                if (auto bound = statement->bind(1, *above); !bound)
                    return core::failed(bound);
            }
            auto row = statement->step();
            if (!row)
                return core::failed(row);
            if (!*row)
                return core::fail("no row");
            const int64_t count = statement->column_int64(0);
            return RecordCount{
                count < 0 ? 0 : static_cast<uint64_t>(count),
                statement->column_is_null(1) ? above.value_or(0) : statement->column_int64(1)};
        }();
        return core::context(std::move(counted), "统计识别记录数量失败");
    });
}

core::Result<uint64_t> count_records() {
    auto counted = count_records_above();
    if (!counted)
        return core::failed(counted);
    return counted->rows;
}

}  // namespace sonvik::history

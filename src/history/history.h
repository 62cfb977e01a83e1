#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"

// The recognition history: one row per finished dictation, read back newest first.
namespace sonvik::history {

// One dictation to store. The millisecond counts are unsigned; values beyond the signed
// 64-bit range of the columns are stored as the largest one.
struct NewRecognitionRecord {
    const std::filesystem::path& audio_path;
    std::string_view raw_text;
    std::string_view polished_text;
    uint64_t recognized_at_unix_ms = 0;
    uint64_t asr_elapsed_ms = 0;
    uint64_t polish_elapsed_ms = 0;
};

struct RecognitionRecord {
    int64_t id = 0;
    std::string audio_path;
    std::string raw_text;
    std::string polished_text;
    std::string recognized_at;  // local time, YYYY-MM-DD HH:MM:SS, fixed at insert
    int64_t asr_elapsed_ms = 0;
    int64_t polish_elapsed_ms = 0;
};

// Where a row stands in the list order: the later dictation first, then the later insert.
struct HistoryKey {
    int64_t recognized_at_unix_ms = 0;
    int64_t id = 0;
    bool operator==(const HistoryKey&) const = default;
};

struct RecentPage {
    std::vector<RecognitionRecord> records;
    std::vector<HistoryKey> keys;  // one for each record
    bool has_more = false;
    // The key of the last record of the page: the next page starts after it.
    std::optional<HistoryKey> last;
};

// A number of rows and the highest id among them (without rows: 0, or the id they were
// counted above): the rows inserted later are those above it.
struct RecordCount {
    uint64_t rows = 0;
    int64_t last_id = 0;
};

core::Result<db::Connection> open_connection();

// Creates the recognition history table in history.sqlite3 when it is missing; a failure
// is logged and start-up goes on.
void ensure_db_exists();

core::Status insert_record(const NewRecognitionRecord& record);
// Called, on the inserting thread, after each row insert_record() has stored; one listener
// for the program (the settings window, whose count follows the table), replaced by the next.
void on_record_inserted(void (*listener)());
// Up to `limit` rows newest first (same millisecond: later insert first), from the first row
// after `after` (from the newest without it); `has_more` tells whether rows lie beyond this
// page. A page starts from a row, not a position, so rows inserted meanwhile shift nothing.
core::Result<RecentPage> list_recent_page(std::optional<HistoryKey> after, uint64_t limit);
// Every row whose id is above `above`, in list order: the rows stored since a count.
core::Result<RecentPage> list_records_above(int64_t above);
core::Result<uint64_t> count_records();
// count_records() with the highest id; with `above`, only the rows whose id is higher.
core::Result<RecordCount> count_records_above(std::optional<int64_t> above = std::nullopt);

}  // namespace sonvik::history

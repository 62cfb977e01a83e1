#pragma once

#include <cstdint>
#include <filesystem>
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

struct RecentPage {
    std::vector<RecognitionRecord> records;
    bool has_more = false;
};

core::Result<db::Connection> open_connection();

// Creates the recognition history table in history.sqlite3 when it is missing; a failure
// is logged and start-up goes on.
void ensure_db_exists();

core::Status insert_record(const NewRecognitionRecord& record);
// Newest first (same millisecond: later insert first); `has_more` tells whether rows lie
// beyond this page.
core::Result<RecentPage> list_recent_page(uint64_t offset, uint64_t limit);
core::Result<uint64_t> count_records();

}  // namespace sonvik::history

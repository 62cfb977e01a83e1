#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"

// The personal dictionary: standard terms with the aliases under which the recogniser
// tends to write them.
namespace sonvik::dictionary {

// One row of dictionary_entries as loaded.
struct StoredEntry {
    int64_t id = 0;
    std::string term;
    std::string normalized_term;
    std::vector<std::string> aliases;  // empty when the stored column cannot be read
    bool enabled = true;
    int64_t match_count = 0;
    std::optional<std::string> last_matched_at;  // local time, YYYY-MM-DD HH:MM:SS
};

// An entry as the settings window shows it.
struct DictionaryEntry {
    int64_t id = 0;
    std::string term;
    std::vector<std::string> aliases;
    bool enabled = true;
    int64_t match_count = 0;
    std::optional<std::string> last_matched_at;
};

// Where an entry stands in the list order: the later update first, then the higher id.
struct EntryPlace {
    bool dated = true;  // false for an update time stored as NULL, which sorts last
    int64_t updated_at_unix_ms = 0;
    int64_t id = 0;
    bool operator==(const EntryPlace&) const = default;
};
// True when `a` comes before `b` in the list.
bool before(const EntryPlace& a, const EntryPlace& b);

struct PlacedEntry {
    EntryPlace place;
    DictionaryEntry entry;
};

// A validated user input: trimmed texts with their normalized forms, never empty; the
// normalized aliases are pairwise distinct and differ from the normalized term.
struct PreparedEntryInput {
    std::string term;
    std::string normalized_term;
    std::vector<std::string> aliases;
    std::vector<std::string> normalized_aliases;
};

core::Result<db::Connection> open_connection();

// Creates the dictionary tables in history.sqlite3 when they are missing; a failure is
// logged and start-up goes on.
void ensure_db_exists();

// The one comparison form of terms and aliases: letters and digits of any script in
// lower case, every run of anything else one space, no space at either end.
std::string normalize_term(std::string_view text);

// Splits the alias field at line feeds, commas and semicolons (ASCII and full-width),
// trims the pieces and drops empty ones and later spellings of an earlier one.
std::vector<std::string> parse_aliases_input(std::string_view text);

core::Result<PreparedEntryInput> prepare_entry_input(std::string_view term,
                                                     const std::vector<std::string>& aliases);

// Fails with the first clash, walking the entries newest first; disabled entries count. The
// caller holds the value index's lock (ValueIndex::lock), taken before the lease.
core::Status ensure_no_conflicts(db::Lease& lease, std::string_view normalized_term,
                                 const std::vector<std::string>& normalized_aliases,
                                 std::optional<int64_t> exclude_id);

bool has_conflicting_normalized_value(const std::vector<StoredEntry>& entries,
                                      std::optional<size_t> skip_index, std::string_view value);

// Compact JSON array of strings, UTF-8 kept as it is.
core::Result<std::string> serialize_aliases(const std::vector<std::string>& aliases);

// The stored aliases column: a JSON array of strings, or no aliases when it is anything else.
std::vector<std::string> parse_aliases_json(const std::string& json);

// Most recently updated first; among equal times the higher id first.
core::Result<std::vector<StoredEntry>> load_entries(db::Connection& connection);
// The entries of `ids` with their places, in the order of `ids`; an id without a row is left
// out.
core::Result<std::vector<std::pair<EntryPlace, StoredEntry>>> load_entries_by_id(
    db::Connection& connection, const std::vector<int64_t>& ids);

// Replaces an entry's stored aliases (compact JSON) and stamps its update time.
core::Status write_entry_aliases(db::Connection& connection, const std::string& aliases_json,
                                 int64_t updated_at_unix_ms, int64_t id);

core::Result<std::vector<DictionaryEntry>> list_entries();
// The place of every entry, in list order: what a list needs to know of the entries it does
// not show.
core::Result<std::vector<EntryPlace>> list_entry_places();
// Brings `places` from list_entry_places() up to what the table holds now: only the rows the
// program has written since `cursor` last looked are read again, and their ids returned (what
// is shown of them is out of date); when that cannot be told, every place is read again and
// none is returned.
core::Result<std::optional<std::vector<int64_t>>> update_entry_places(
    std::vector<EntryPlace>& places, db::ChangeCursor& cursor);
// What list_entries() gives for the entries of `ids`, with their places, in the order of
// `ids`; an id without a row is left out.
core::Result<std::vector<PlacedEntry>> read_entries(const std::vector<int64_t>& ids);
core::Status create_entry(std::string_view term, const std::vector<std::string>& aliases);
// An id that matches no row changes nothing and is a success, as for delete and enable.
core::Status update_entry(int64_t id, std::string_view term,
                          const std::vector<std::string>& aliases);
core::Status delete_entry(int64_t id);
core::Status set_entry_enabled(int64_t id, bool enabled);

}  // namespace sonvik::dictionary

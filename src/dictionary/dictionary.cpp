/*
 * Keeps the entries of a personal dictionary in the shared SQLite database and refuses an entry
 * whose term or alias is already held by another. A term or alias is compared in a normalized
 * form, while its trimmed spelling is what gets stored and shown. Creating or editing validates
 * the input, checks it against the entries the value index names, and writes, all while the
 * index's lock is held and the last two under one lease. Reads go from rows through stored entries
 * to the shape given to callers, newest change first. A caller that keeps a sorted list of places
 * can have just the changed rows applied to it through a cursor. The tables have to be created
 * before the other operations can succeed.
 */
#include "dictionary/dictionary.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_limits.h"
#include "core/text.h"
#include "dictionary/value_index.h"
#include "logger.h"

namespace sonvik::dictionary {

namespace {

const logger::Target LOG{"sonvik::dictionary"};

// The unique index makes SQLite itself reject a second row with the same normalized term. Aliases
// sit inside one JSON column where no index reaches them, so their uniqueness rests on the
// conflict check in this code. AUTOINCREMENT keeps the id of a deleted entry from being given to a
// new one. IF NOT EXISTS lets the batch run on a database that already has the tables.
constexpr db::Sql SCHEMA_SQL = R"(CREATE TABLE IF NOT EXISTS dictionary_entries (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        term TEXT NOT NULL,
        normalized_term TEXT NOT NULL,
        aliases_json TEXT NOT NULL DEFAULT '[]',
        enabled INTEGER NOT NULL DEFAULT 1,
        created_at_unix_ms INTEGER NOT NULL,
        updated_at_unix_ms INTEGER NOT NULL,
        match_count INTEGER NOT NULL DEFAULT 0,
        last_matched_at_unix_ms INTEGER
    );
    CREATE UNIQUE INDEX IF NOT EXISTS idx_dictionary_entries_normalized_term
    ON dictionary_entries(normalized_term);
    CREATE TABLE IF NOT EXISTS dictionary_learning_events (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        source_text TEXT NOT NULL,
        normalized_source_text TEXT NOT NULL,
        target_term TEXT NOT NULL,
        normalized_target_term TEXT NOT NULL,
        kind TEXT NOT NULL,
        confidence REAL,
        seen_count INTEGER NOT NULL DEFAULT 1,
        accepted_count INTEGER NOT NULL DEFAULT 0,
        auto_applied INTEGER NOT NULL DEFAULT 0,
        created_at_unix_ms INTEGER NOT NULL,
        updated_at_unix_ms INTEGER NOT NULL,
        last_seen_at_unix_ms INTEGER NOT NULL
    );
    CREATE UNIQUE INDEX IF NOT EXISTS idx_dictionary_learning_unique
    ON dictionary_learning_events(normalized_source_text, normalized_target_term, kind);)";

// Letters and numbers of every script count, including letter-like and other numerals: superscript
// two is U_OTHER_NUMBER and so belongs to a word. What this rejects, such as a space, a hyphen or
// an underscore, becomes a separator in normalize_term().
bool is_word_character(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// The full lower-case mapping of one character on its own (no context, no locale
// tailoring), which may be several characters.
void append_lower(std::string& out, UChar32 c) {
    // Two UTF-16 units hold any code point, which matters because the UNSAFE macro does not check
    // the room it has.
    std::array<UChar, 2> in{};
    int32_t in_length = 0;
    U16_APPEND_UNSAFE(in.data(), in_length, c);
    std::array<UChar, 8> lower{};
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects the root rules, so the result is the same whatever language
    // the system runs in. U+0130, for example, becomes "i" followed by a combining dot: two units
    // from one.
    int32_t lower_length =
        u_strToLower(lower.data(), lower.size(), in.data(), in_length, "", &status);
    // When the mapping fails, the character is kept as it is. The length is set back to 0 first
    // because the macro appends at that position and advances it.
    if (U_FAILURE(status) || lower_length > static_cast<int32_t>(lower.size())) {
        lower_length = 0;
        U16_APPEND_UNSAFE(lower.data(), lower_length, c);
    }
    // Going through whole code points joins surrogate pairs again, so that a character above
    // U+FFFF becomes one four-byte UTF-8 sequence.
    for (int32_t i = 0; i < lower_length;) {
        UChar32 l;
        U16_NEXT(lower.data(), i, lower_length, l);
        std::array<uint8_t, 4> bytes{};
        int32_t n = 0;
        U8_APPEND_UNSAFE(bytes.data(), n, l);
        out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(n));
    }
}

std::string trimmed(std::string_view s) {
    return std::string(text::trim(s));
}

// The compact form this program writes, ["a","b"] without escapes, read without a full
// JSON parser: matching reads every entry's aliases for each dictation. Anything else
// (spaces, escapes, other kinds of value) is left to the parser.
std::optional<std::vector<std::string>> read_compact_aliases(std::string_view json) {
    // The minimum length of two also makes reading json[1] below valid.
    if (json.size() < 2 || json.front() != '[')
        return std::nullopt;
    // Splitting at ASCII quotes keeps every piece of valid UTF-8 valid, so one check of the
    // whole text covers all aliases.
    if (!std::ranges::all_of(json, [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
        !text::is_valid_utf8(json))
        return std::nullopt;
    std::vector<std::string> aliases;
    aliases.reserve(2);
    size_t i = 1;
    // Only the exact text "[]" is taken as an empty list here; anything after the bracket sends
    // the text to the parser.
    if (json[i] == ']')
        return i + 1 == json.size() ? std::optional(aliases) : std::nullopt;
    // Each round starts where an opening quote must stand. For ["a","b"] the rounds start at 1 and
    // 5; after the second, i is 8, the closing bracket at the last of 9 bytes, and the list is
    // returned. After a trailing comma the next round finds no quote and gives up.
    for (;;) {
        if (i >= json.size() || json[i] != '"')
            return std::nullopt;
        const size_t start = ++i;
        while (i < json.size() && json[i] != '"') {
            const auto c = static_cast<unsigned char>(json[i]);
            // A backslash means the alias needs decoding, and a raw control character is not
            // allowed in a JSON string, so both are left to the parser.
            if (c == '\\' || c < 0x20)
                return std::nullopt;
            ++i;
        }
        if (i >= json.size())
            return std::nullopt;
        aliases.emplace_back(json.substr(start, i - start));
        ++i;
        if (i < json.size() && json[i] == ',') {
            ++i;
            continue;
        }
        if (i + 1 == json.size() && json[i] == ']')
            return aliases;
        return std::nullopt;
    }
}

}  // namespace

// All or nothing: text that is not a JSON array, or an array with one element that is not a
// string, gives an empty list, never part of one. An entry with unreadable aliases therefore still
// loads, just without them.
std::vector<std::string> parse_aliases_json(const std::string& json) {
    if (auto compact = read_compact_aliases(json))
        return std::move(*compact);
    std::vector<std::string> aliases;
    auto value = core::parse_json<nlohmann::json>(json);
    if (!value || !value->is_array())
        return {};
    for (const auto& element : *value) {
        if (!element.is_string())
            return {};
        aliases.push_back(element.get<std::string>());
    }
    return aliases;
}

// Gives the caller a connection of its own, apart from the shared one. What is written through it
// is another connection's change to the readers of the shared connection, which then have to read
// everything again.
core::Result<db::Connection> open_connection() {
    auto connection = db::open_app_database();
    if (!connection)
        return connection;
    // SQLite keeps this setting per connection, not in the file, so it has to be made each time
    // one is opened.
    if (auto pragma = connection->execute_batch("PRAGMA foreign_keys = ON;"); !pragma) {
        return core::failed(pragma, "启用 SQLite foreign_keys 失败");
    }
    return connection;
}

// The batch is registered before the first lease is asked for, since that lease may itself have to
// replace a damaged file. A failure is only logged, and the caller is not told; later operations
// return their own errors.
void ensure_db_exists() {
    // A database made afresh in place of a damaged one gets these tables too.
    db::add_schema(SCHEMA_SQL);
    auto created = db::with_lease([](db::Lease& connection) -> core::Status {
        return core::context(connection->execute_batch(SCHEMA_SQL), "执行词典建表 SQL 失败");
    });
    if (!created)
        LOG.error("初始化个人词典数据库失败: {}", created.error().chain());
}

// Gives the form in which terms and aliases are compared: words in lower case with one space
// between them. In "  Hello,  World! " the leading spaces add nothing, the comma adds a space, the
// spaces after it add no more, and the space added for "!" is dropped at the end, leaving "hello
// world". Text without a word character gives an empty string, which callers treat as no value.
// Results are stored in normalized_term, so changing these rules leaves existing rows in the old
// form.
std::string normalize_term(std::string_view text) {
    std::string out;
    bool last_was_separator = false;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        if (s[i] < 0x80)
            c = s[i++];
        else
            U8_NEXT(s, i, length, c);
        // Matching normalizes every alias of the dictionary for each transcript, so ASCII and
        // CJK ideographs (word characters without case), nearly all of the text there, skip
        // the Unicode tables.
        if (c >= 0 && c < 0x80) {
            // Other ASCII characters fall through to the tests below, where the Unicode tables
            // find them to be no word characters and they act as separators.
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                out.push_back(static_cast<char>(c));
                last_was_separator = false;
                continue;
            }
            if (c >= 'A' && c <= 'Z') {
                out.push_back(static_cast<char>(c - 'A' + 'a'));
                last_was_separator = false;
                continue;
            }
        }
        // Bytes that are not UTF-8 count as U+FFFD, a symbol, hence a separator.
        if (c >= 0x4E00 && c <= 0x9FFF) {
            // The original bytes are copied, from start to the position after the character.
            // Ideographs outside this range take the slower branch below and come out unchanged as
            // well.
            out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
            last_was_separator = false;
        } else if (c >= 0 && is_word_character(c)) {
            append_lower(out, c);
            last_was_separator = false;
        } else if (!out.empty() && !last_was_separator) {
            out.push_back(' ');
            last_was_separator = true;
        }
    }
    // Word characters are never white space: only the separator after the last word is left.
    if (last_was_separator)
        out.pop_back();
    return out;
}

std::vector<std::string> parse_aliases_input(std::string_view text) {
    // The last two separators are three bytes long, hence the step by the separator's own size
    // further down. Comparing at every byte is sound in UTF-8, where the bytes of one character
    // never match inside another.
    static constexpr std::array<std::string_view, 5> SEPARATORS{"\n", ",", ";", "\xEF\xBC\x8C",
                                                                "\xEF\xBC\x9B"};
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        auto separator =
            std::find_if(SEPARATORS.begin(), SEPARATORS.end(),
                         [&](std::string_view sep) { return text.substr(i).starts_with(sep); });
        if (separator == SEPARATORS.end()) {
            ++i;
            continue;
        }
        pieces.push_back(text.substr(start, i - start));
        i += separator->size();
        start = i;
    }
    // The text after the last separator is a piece too, so input without separators is one alias
    // and empty input is one empty piece, dropped below.
    pieces.push_back(text.substr(start));

    std::vector<std::string> kept;
    std::vector<std::string> kept_normalized;
    for (auto piece : pieces) {
        std::string alias = trimmed(piece);
        if (alias.empty())
            continue;
        std::string normalized = normalize_term(alias);
        if (normalized.empty())
            continue;
        // Duplicates are found by normalized form and the first spelling wins: "Foo, foo; FOO!"
        // keeps only "Foo", since all three normalize to "foo". The search is linear, which suits
        // a list typed by hand.
        if (std::ranges::find(kept_normalized, normalized) != kept_normalized.end())
            continue;
        kept.push_back(std::move(alias));
        kept_normalized.push_back(std::move(normalized));
    }
    return kept;
}

// On success, aliases and normalized_aliases run in parallel: the same index is the same alias, as
// typed and as compared. Empty and repeated aliases are dropped silently.
core::Result<PreparedEntryInput> prepare_entry_input(std::string_view term,
                                                     const std::vector<std::string>& aliases) {
    PreparedEntryInput input;
    input.term = trimmed(term);
    input.normalized_term = normalize_term(input.term);
    // A term of punctuation alone is not empty but normalizes to nothing, and nothing could be
    // compared with it, so it is refused as well.
    if (input.term.empty() || input.normalized_term.empty())
        return core::fail("词条不能为空");
    for (const auto& raw : aliases) {
        std::string alias = trimmed(raw);
        if (alias.empty())
            continue;
        std::string normalized = normalize_term(alias);
        if (normalized.empty())
            continue;
        // Unlike a repeated alias, this one fails the whole input. The term "Foo Bar" with the
        // alias "foo-bar" ends here, as both normalize to "foo bar".
        if (normalized == input.normalized_term)
            return core::fail("别名不能和标准词相同");
        if (std::ranges::find(input.normalized_aliases, normalized) !=
            input.normalized_aliases.end()) {
            continue;
        }
        input.aliases.push_back(std::move(alias));
        input.normalized_aliases.push_back(std::move(normalized));
    }
    return input;
}

namespace {

// The first rule that fires for one entry, in the order of the rules; none when its term and
// aliases leave the input alone.
core::Status check_entry(const StoredEntry& entry, std::string_view normalized_term,
                         const std::vector<std::string>& normalized_aliases) {
    // The order of the tests decides which message is returned when several rules apply. Whether
    // the entry is enabled plays no part in them.
    if (entry.normalized_term == normalized_term)
        return core::fail("该词条已存在");
    std::vector<std::string> entry_aliases;
    // Aliases are stored as they were typed, so they have to be normalized before they can be
    // compared.
    for (const auto& alias : entry.aliases)
        entry_aliases.push_back(normalize_term(alias));
    if (std::ranges::find(entry_aliases, normalized_term) != entry_aliases.end())
        return core::fail("该词条已被其他词条作为别名使用");
    for (const auto& alias : normalized_aliases) {
        if (alias == entry.normalized_term)
            return core::fail("别名“{}”已被其他词条占用", alias);
        if (std::ranges::find(entry_aliases, alias) != entry_aliases.end())
            return core::fail("别名“{}”已存在", alias);
    }
    return {};
}

}  // namespace

core::Status ensure_no_conflicts(db::Lease& lease, std::string_view normalized_term,
                                 const std::vector<std::string>& normalized_aliases,
                                 std::optional<int64_t> exclude_id) {
    // Only an entry holding one of these values can make a rule fire: those few are read and
    // walked in load order, which gives the message a walk over every entry would give. The
    // caller holds the value index's lock.
    ValueIndex& values = ValueIndex::shared();
    // Done under the lease, so that no write through the shared connection can come between this
    // refresh and the lookup.
    if (auto refreshed = values.refresh(lease); !refreshed)
        return refreshed;
    std::vector<std::string_view> wanted{normalized_term};
    wanted.insert(wanted.end(), normalized_aliases.begin(), normalized_aliases.end());
    std::vector<int64_t> ids = values.holders(wanted);
    // An entry being edited holds its own values and would otherwise conflict with itself.
    if (exclude_id)
        std::erase(ids, *exclude_id);
    auto entries = load_entries_by_id(*lease, ids);
    if (!entries)
        return core::failed(entries);
    // The rows arrive in the order of the ids asked for, so load order has to be restored before
    // the first conflict found is reported.
    std::ranges::sort(*entries,
                      [](const auto& a, const auto& b) { return before(a.first, b.first); });
    for (const auto& [place, entry] : *entries) {
        if (auto free = check_entry(entry, normalized_term, normalized_aliases); !free)
            return free;
    }
    return {};
}

// The value must already be normalized, as it is compared directly. skip_index is a position in
// the vector, not an entry id. Every alias is normalized again on each call, so the cost grows
// with the whole dictionary.
bool has_conflicting_normalized_value(const std::vector<StoredEntry>& entries,
                                      std::optional<size_t> skip_index, std::string_view value) {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (skip_index && i == *skip_index)
            continue;
        if (entries[i].normalized_term == value)
            return true;
        for (const auto& alias : entries[i].aliases) {
            if (normalize_term(alias) == value)
                return true;
        }
    }
    return false;
}

core::Result<std::string> serialize_aliases(const std::vector<std::string>& aliases) {
    // dump() throws when a string is not valid UTF-8, and that becomes an ordinary error here.
    // Without an indent argument it writes the compact form that read_compact_aliases() takes
    // directly; an alias with a quote or a backslash is escaped and goes through the parser when
    // read back.
    try {
        return nlohmann::json(aliases).dump();
    } catch (const nlohmann::json::exception& e) {
        return core::fail(core::Error(e.what()).context("序列化词典别名失败"));
    }
}

namespace {

// The entry the statement stands on: its columns in the order of the fields of StoredEntry.
core::Result<StoredEntry> read_stored_entry(const db::Statement& statement) {
    StoredEntry entry;
    entry.id = statement.column_int64(0);
    auto term = statement.column_text(1);
    auto normalized = statement.column_text(2);
    auto aliases = statement.column_text(3);
    std::optional<std::string> last;
    // NULL stays an empty optional instead of being read as text.
    if (!statement.column_is_null(6)) {
        auto text = statement.column_text(6);
        if (!text)
            return core::failed(text, "读取词典词条失败");
        last = std::move(*text);
    }
    // All three results are checked before any is dereferenced below.
    for (auto* text : {&term, &normalized, &aliases}) {
        if (!*text)
            return core::failed(*text, "读取词典词条失败");
    }
    entry.term = std::move(*term);
    entry.normalized_term = std::move(*normalized);
    entry.aliases = parse_aliases_json(*aliases);
    entry.enabled = statement.column_int64(4) != 0;
    entry.match_count = statement.column_int64(5);
    entry.last_matched_at = std::move(last);
    return entry;
}

// SQLite reads NULL as the integer 0, so the first field is what tells a missing time from a real
// time of 0.
EntryPlace place_of(const db::Statement& statement, int time_column, int id_column) {
    return {!statement.column_is_null(time_column), statement.column_int64(time_column),
            statement.column_int64(id_column)};
}

DictionaryEntry shown(StoredEntry entry) {
    return {entry.id,      std::move(entry.term), std::move(entry.aliases),
            entry.enabled, entry.match_count,     std::move(entry.last_matched_at)};
}

}  // namespace

// A strict order, newest first, with the higher id first among equal times: (200, id 3), (200, id
// 1), (100, id 9). It has to agree with the ORDER BY of load_entries(), because places sorted here
// and entries sorted by SQLite are meant to line up.
bool before(const EntryPlace& a, const EntryPlace& b) {
    // A time stored as NULL sorts after every other, as SQLite orders it.
    return std::tuple(a.dated, a.updated_at_unix_ms, a.id) >
           std::tuple(b.dated, b.updated_at_unix_ms, b.id);
}

// The columns read_stored_entry() reads, in its order; a literal, so that a query made of it
// is still SQL text fixed at compile time.
#define STORED_ENTRY_COLUMNS                                                   \
    "id, term, normalized_term, aliases_json, enabled, match_count,"           \
    " CASE WHEN last_matched_at_unix_ms IS NULL THEN NULL"                     \
    " ELSE datetime(last_matched_at_unix_ms / 1000, 'unixepoch', 'localtime')" \
    " END AS last_matched_at"

core::Result<std::vector<StoredEntry>> load_entries(db::Connection& connection) {
    auto statement =
        core::context(connection.prepare("SELECT " STORED_ENTRY_COLUMNS " FROM dictionary_entries"
                                         " ORDER BY updated_at_unix_ms DESC, id DESC;"),
                      "准备查询词典失败");
    if (!statement)
        return core::failed(statement);
    std::vector<StoredEntry> entries;
    auto read = statement->each_row("读取词典词条失败", [&](const db::Statement& row) {
        auto entry = read_stored_entry(row);
        if (!entry)
            return core::Status(core::failed(entry));
        entries.push_back(std::move(*entry));
        return core::Status();
    });
    if (!read)
        return core::failed(read);
    return entries;
}

// Returns the rows in the order of the ids given. An id without a row is skipped, so the result
// can be shorter than the request and has to be matched by id, not by position.
core::Result<std::vector<std::pair<EntryPlace, StoredEntry>>> load_entries_by_id(
    db::Connection& connection, const std::vector<int64_t>& ids) {
    std::vector<std::pair<EntryPlace, StoredEntry>> entries;
    if (ids.empty())
        return entries;
    auto statement =
        connection.prepare("SELECT " STORED_ENTRY_COLUMNS
                           ", updated_at_unix_ms FROM dictionary_entries WHERE id = ?1;");
    if (!statement)
        return core::failed(statement, "准备查询词典失败");
    for (int64_t id : ids) {
        auto row = statement->step_for(id);
        if (!row)
            return core::failed(row, "读取词典词条失败");
        if (!*row)
            continue;
        auto entry = read_stored_entry(*statement);
        if (!entry)
            return core::failed(entry);
        // Column 7 is the time appended after the seven shared columns, 0 to 6; a column added to
        // STORED_ENTRY_COLUMNS moves it.
        entries.emplace_back(place_of(*statement, 7, 0), std::move(*entry));
    }
    return entries;
}

// Writes what it is given, without validation or a conflict check, so the caller must have settled
// both. An id that has no row changes nothing and still counts as success.
core::Status write_entry_aliases(db::Connection& connection, const std::string& aliases_json,
                                 int64_t updated_at_unix_ms, int64_t id) {
    auto statement = connection.prepare(R"(UPDATE dictionary_entries
             SET aliases_json = ?1, updated_at_unix_ms = ?2
             WHERE id = ?3;)");
    if (!statement)
        return core::failed(statement);
    return statement->run({statement->bind(1, aliases_json), statement->bind(2, updated_at_unix_ms),
                           statement->bind(3, id)});
}

core::Result<std::vector<DictionaryEntry>> list_entries() {
    // Only the reading happens under the lease; the conversion below runs after it has been given
    // back.
    auto stored = db::with_lease([](db::Lease& lease) { return load_entries(*lease); });
    if (!stored)
        return core::failed(stored);
    std::vector<DictionaryEntry> entries;
    entries.reserve(stored->size());
    for (auto& entry : *stored)
        entries.push_back(shown(std::move(entry)));
    return entries;
}

namespace {

core::Result<std::vector<EntryPlace>> read_all_places(db::Connection& connection) {
    // In the table's own order, which needs no sorter; sorting two numbers a row is cheaper
    // here than in SQLite.
    auto statement =
        core::context(connection.prepare("SELECT updated_at_unix_ms, id FROM dictionary_entries;"),
                      "准备查询词典失败");
    if (!statement)
        return core::failed(statement);
    std::vector<EntryPlace> places;
    auto read = statement->each_row("读取词典词条失败", [&](const db::Statement& row) {
        places.push_back(place_of(row, 0, 1));
        return core::Status();
    });
    if (!read)
        return core::failed(read);
    // update_entry_places() finds positions by binary search, so the list must leave here in
    // exactly this order.
    std::ranges::sort(places, before);
    return places;
}

}  // namespace

core::Result<std::vector<EntryPlace>> list_entry_places() {
    return db::with_lease([](db::Lease& lease) { return read_all_places(*lease); });
}

// The list must be sorted by before() and belong to the cursor; a new cursor causes a full read.
// On success, no value means the whole list was replaced, an empty vector means nothing changed,
// and ids name the rows that were moved, added or removed.
core::Result<std::optional<std::vector<int64_t>>> update_entry_places(
    std::vector<EntryPlace>& places, db::ChangeCursor& cursor) {
    auto updated =
        db::with_lease([&](db::Lease& lease) -> core::Result<std::optional<std::vector<int64_t>>> {
            auto changed = lease.take_changes(cursor, "dictionary_entries");
            if (!changed) {
                // Read into a separate vector first, so that a failed read leaves the caller's
                // list alone.
                auto all = read_all_places(*lease);
                if (!all)
                    return core::failed(all);
                places = std::move(*all);
                return std::optional<std::vector<int64_t>>();
            }
            if (changed->empty())
                return changed;
            auto statement = core::context(
                lease->prepare(
                    "SELECT updated_at_unix_ms, id FROM dictionary_entries WHERE id = ?1;"),
                "准备查询词典失败");
            if (!statement)
                return core::failed(statement);
            for (int64_t id : *changed) {
                // The old place goes first, because its time may no longer match the row and a
                // deleted row must vanish. With ids 7, 4, 2 at times 300, 200, 100, a change of
                // row 2 at time 400 removes it from the end and inserts it at the front: 2, 7, 4.
                std::erase_if(places, [id](const EntryPlace& p) { return p.id == id; });
                auto row = statement->step_for(id);
                if (!row)
                    return core::failed(row, "读取词典词条失败");
                if (!*row)
                    continue;  // deleted
                const EntryPlace place = place_of(*statement, 0, 1);
                places.insert(std::ranges::lower_bound(places, place, before), place);
            }
            return changed;
        });
    // Half brought up to date: the next call reads every place.
    if (!updated)
        cursor = {};
    return updated;
}

core::Result<std::vector<PlacedEntry>> read_entries(const std::vector<int64_t>& ids) {
    auto stored = db::with_lease([&](db::Lease& lease) { return load_entries_by_id(*lease, ids); });
    if (!stored)
        return core::failed(stored);
    std::vector<PlacedEntry> entries;
    entries.reserve(stored->size());
    for (auto& [place, entry] : *stored)
        entries.push_back({place, shown(std::move(entry))});
    return entries;
}

namespace {

// Validation and the conflict check shared by create and edit.
core::Result<std::pair<PreparedEntryInput, std::string>> checked_input(
    db::Lease& lease, std::string_view term, const std::vector<std::string>& aliases,
    std::optional<int64_t> exclude_id) {
    // Validation comes first as it needs no database access.
    auto input = prepare_entry_input(term, aliases);
    if (!input)
        return core::failed(input);
    if (auto free = ensure_no_conflicts(lease, input->normalized_term, input->normalized_aliases,
                                        exclude_id);
        !free) {
        return core::failed(free);
    }
    // The spellings as typed are stored, not the normalized ones, which are recomputed when
    // needed.
    auto json = serialize_aliases(input->aliases);
    if (!json)
        return core::failed(json);
    return std::pair{std::move(*input), std::move(*json)};
}

}  // namespace

namespace {

// Runs a write of an entry's texts once the conflict check has passed, with the value index
// brought up to date first out of the lease, so that the lease is short.
template <typename Write>
core::Status checked_write(std::string_view term, const std::vector<std::string>& aliases,
                           std::optional<int64_t> exclude_id, Write&& write) {
    ValueIndex& values = ValueIndex::shared();
    // Held until the write is over, so that two checked writes cannot both pass the check before
    // either has written. The order is this lock first, then the lease; code that holds a lease
    // and then waits for this lock could deadlock with it.
    auto held = values.lock();
    if (auto up = values.bring_up_to_date(); !up)
        return up;
    // with_lease() may run this body again after meeting another program's lock or a damaged file.
    // The inputs are only read, so each attempt repeats the check and takes a new time.
    return db::with_lease([&](db::Lease& lease) -> core::Status {
        auto checked = checked_input(lease, term, aliases, exclude_id);
        if (!checked)
            return core::failed(checked);
        return write(*lease, checked->first, checked->second, db::now_unix_ms());
    });
}

}  // namespace

// The new row starts enabled with a match count of 0, and ?4 is used twice so that both times are
// equal.
core::Status create_entry(std::string_view term, const std::vector<std::string>& aliases) {
    return checked_write(
        term, aliases, std::nullopt,
        [](db::Connection& connection, const PreparedEntryInput& input, const std::string& json,
           int64_t now) -> core::Status {
            auto statement = connection.prepare(R"(INSERT INTO dictionary_entries (
            term, normalized_term, aliases_json, enabled, created_at_unix_ms, updated_at_unix_ms, match_count
        ) VALUES (?1, ?2, ?3, 1, ?4, ?4, 0);)");
            if (!statement)
                return core::failed(statement, "创建词典词条失败");
            return core::context(
                statement->run({statement->bind(1, input.term),
                                statement->bind(2, input.normalized_term), statement->bind(3, json),
                                statement->bind(4, now)}),
                "创建词典词条失败");
        });
}

// The id is also passed as the one to exclude from the conflict check. The enabled state and match
// count are kept, while the new time puts the entry first in load order.
core::Status update_entry(int64_t id, std::string_view term,
                          const std::vector<std::string>& aliases) {
    return checked_write(
        term, aliases, id,
        [id](db::Connection& connection, const PreparedEntryInput& input, const std::string& json,
             int64_t now) -> core::Status {
            auto statement = connection.prepare(R"(UPDATE dictionary_entries
         SET term = ?1, normalized_term = ?2, aliases_json = ?3, updated_at_unix_ms = ?4
         WHERE id = ?5;)");
            if (!statement)
                return core::failed(statement, "更新词典词条失败");
            return core::context(
                statement->run({statement->bind(1, input.term),
                                statement->bind(2, input.normalized_term), statement->bind(3, json),
                                statement->bind(4, now), statement->bind(5, id)}),
                "更新词典词条失败");
        });
}

// Removing values cannot create a conflict, so this needs neither the check nor the index's lock.
// Deleting an id that has no row succeeds.
core::Status delete_entry(int64_t id) {
    return db::with_lease([id](db::Lease& lease) -> core::Status {
        auto statement = lease->prepare("DELETE FROM dictionary_entries WHERE id = ?1;");
        if (!statement)
            return core::failed(statement, "删除词典词条失败");
        return core::context(statement->run({statement->bind(1, id)}), "删除词典词条失败");
    });
}

// Switching an entry on or off counts as a change, so it too moves the entry to the front of the
// load order.
core::Status set_entry_enabled(int64_t id, bool enabled) {
    return db::with_lease([&](db::Lease& lease) -> core::Status {
        const int64_t now = db::now_unix_ms();
        auto statement = lease->prepare(R"(UPDATE dictionary_entries
         SET enabled = ?1, updated_at_unix_ms = ?2
         WHERE id = ?3;)");
        if (!statement)
            return core::failed(statement, "更新词典启用状态失败");
        // The explicit int64_t picks the overload: a plain int converts equally well to int64_t
        // and to double, and the call would be ambiguous.
        return core::context(statement->run({statement->bind(1, int64_t{enabled ? 1 : 0}),
                                             statement->bind(2, now), statement->bind(3, id)}),
                             "更新词典启用状态失败");
    });
}

}  // namespace sonvik::dictionary

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dictionary/matching.h"

namespace sonvik::dictionary {

// What matching reads of one enabled row, its aliases column as stored. The texts only need
// to live for the call they are handed to.
struct MatchRow {
    int64_t id = 0;
    bool has_update_time = false;  // an update time stored as NULL sorts after all others
    int64_t updated_at_unix_ms = 0;
    std::string_view term;
    std::string_view normalized_term;
    std::string_view aliases_json;
};

// The enabled entries made ready for matching: every term and alias with its normalized
// form and its way of matching, and lookup tables from what a transcript holds (a word, a
// word one edit away, the first bytes of a verbatim text) to the variants it can match. A
// transcript is then matched in time that follows its own length rather than the
// dictionary's, with the candidates in the order a walk over the entries yields them.
//
// The tables are keyed by variant, not by position in the load order: an entry whose update
// time moved keeps its variants where they are, and the order is applied to the few
// candidates a transcript yields. Brought up to date with a new reading of the rows, the
// index prepares again only the entries whose texts changed; told of the rows that changed,
// it reads only those.
class MatchIndex {
public:
    MatchIndex() = default;
    // One term or alias alone, with its normalized form as given.
    MatchIndex(int64_t entry_id, std::string_view term, std::string_view variant_text,
               std::string_view normalized_variant, bool is_alias);
    MatchIndex(const MatchIndex&) = delete;
    MatchIndex& operator=(const MatchIndex&) = delete;

    // A new reading of the table: begin_reading, then read once for every enabled row in
    // ascending id order, then end_reading, which drops the entries that were not read again
    // (deleted or disabled).
    void begin_reading();
    void read(const MatchRow& row);
    void end_reading();

    // One row as it is now, outside a reading: `row` is the enabled row of `id`, or none when
    // that row is gone or disabled.
    void update(int64_t id, const MatchRow* row);

    bool empty() const { return live_variants_ == 0; }
    // Every candidate in collection order: entries in load order (most recently updated
    // first, then the higher id), each entry's term before its aliases, and for each
    // variant its matches from left to right (word windows before near misses).
    void find(std::string_view transcript, const std::vector<TextToken>& tokens,
              std::vector<MatchCandidate>& out) const;

private:
    struct Entry;
    struct Variant {
        const Entry* entry = nullptr;  // none for a variant standing alone
        int64_t entry_id = 0;
        std::string_view term;
        std::string_view text;
        std::string_view normalized;
        uint32_t ordinal = 0;  // 0 for the term, then the aliases in their stored order
        bool is_alias = false;
        bool token_mode = false;
        bool fuzzy = false;
        size_t words = 1;  // in token mode
    };
    struct AliasForm {
        std::string normalized;  // not needed when it is matched as written
        bool verbatim = false;
    };
    struct Entry {
        int64_t id = 0;
        bool has_update_time = false;
        int64_t updated_at_unix_ms = 0;
        std::string term;
        std::string normalized_term;
        std::vector<std::string> aliases;
        std::vector<AliasForm> forms;         // one per alias
        std::vector<uint32_t> variant_slots;  // its variants
    };
    // What a reading compares a row with, kept apart from the prepared entry so that the
    // rows that did not change are checked in one sequential pass: the entries themselves
    // lie scattered in memory, and one cache miss each would cost more than the reading.
    struct Kept {
        int64_t id = 0;
        int64_t updated_at_unix_ms = 0;
        bool has_update_time = false;
        uint32_t term_size = 0;
        uint32_t normalized_size = 0;
        uint32_t aliases_size = 0;
        size_t text_offset = 0;  // in kept_texts_: the term, its normalized form, the aliases
        std::unique_ptr<Entry> entry;
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Table = std::unordered_map<std::string, std::vector<uint32_t>, Hash, std::equal_to<>>;

    // Passes over the kept entry at the cursor, which the current reading did not see.
    void retire_kept();
    bool same_texts(const Kept& kept, const MatchRow& row) const;
    // A new entry for the row, its variants listed.
    std::unique_ptr<Entry> prepare(const MatchRow& row);
    // Appends the row's texts to `texts` and keeps the entry under them.
    static Kept keep(const MatchRow& row, std::unique_ptr<Entry> entry, std::string& texts);
    // Writes kept_texts_ afresh once replaced texts take more room than the live ones.
    void compact_texts();
    void add_variants(Entry& entry);
    void remove_variants(const Entry& entry);
    void add_variant(Entry* entry, int64_t entry_id, std::string_view term, std::string_view text,
                     std::string_view normalized, uint32_t ordinal, bool is_alias, bool verbatim);
    void count_keys(const Variant& variant, int by);
    // Calls visit(table, key) for every key the variant is listed under.
    template <typename Visit>
    void for_each_key(const Variant& variant, Visit&& visit);

    // Set by the one-variant constructor: the texts the variant points into.
    std::vector<std::string> own_texts_;
    // The entries in id order, with their three texts one after another in kept_texts_ (in
    // id order after a reading, later ones at the end); a reading builds the next ones while
    // it walks these.
    std::vector<Kept> kept_;
    std::string kept_texts_;
    size_t replaced_texts_ = 0;  // bytes of kept_texts_ no entry points to
    std::vector<Kept> next_kept_;
    std::string next_texts_;
    size_t cursor_ = 0;
    std::vector<Variant> variants_;  // by slot; a freed slot is taken by a later variant
    std::vector<uint32_t> free_slots_;
    size_t live_variants_ = 0;
    // Entries replaced or gone in the current reading, kept until their variants are out.
    std::vector<std::unique_ptr<Entry>> retired_;
    Table by_words_;     // token mode: the window of tokens joined with spaces
    Table by_wildcard_;  // fuzzy: the variant with one character left open
    Table by_swap_;      // fuzzy: the variant with two neighbours swapped
    Table by_deletion_;  // fuzzy: the variant with one character left out
    Table by_prefix_;    // verbatim: the first (up to twelve) bytes
    // How many variants have each number of words, and each length of verbatim key: a
    // transcript is looked up only for those.
    std::vector<uint32_t> word_counts_;
    std::array<uint32_t, 13> prefix_counts_{};
};

}  // namespace sonvik::dictionary

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dictionary/matching.h"

namespace sonvik::dictionary {

// What matching reads of an entry, its aliases column as stored.
struct MatchEntry {
    int64_t id = 0;
    std::string term;
    std::string normalized_term;
    std::string aliases_json;

    bool operator==(const MatchEntry&) const = default;
};

// The enabled entries made ready for matching: every term and alias with its normalized
// form and its way of matching, and lookup tables from what a transcript holds (a word, a
// word one edit away, the first bytes of a verbatim text) to the variants it can match. A
// transcript is then matched in time that follows its own length rather than the
// dictionary's, with the candidates in the order a walk over the entries yields them.
class MatchIndex {
public:
    // Entries in load order. `reuse` is an earlier index whose prepared entries are taken
    // over where an entry is unchanged, sparing their normalization.
    explicit MatchIndex(std::vector<MatchEntry> entries, const MatchIndex* reuse = nullptr);
    // One term or alias alone, with its normalized form as given.
    MatchIndex(int64_t entry_id, std::string_view term, std::string_view variant_text,
               std::string_view normalized_variant, bool is_alias);

    bool empty() const { return variants_.empty() && entries_.empty(); }
    // Every candidate in collection order: entries in load order, each entry's term before
    // its aliases, and for each variant its matches from left to right (word windows before
    // near misses).
    void find(std::string_view transcript, const std::vector<TextToken>& tokens,
              std::vector<MatchCandidate>& out) const;

private:
    struct Variant {
        int64_t entry_id = 0;
        std::string_view term;
        std::string_view text;
        std::string_view normalized;
        bool is_alias = false;
        bool token_mode = false;
        size_t words = 1;  // in token mode
    };
    struct AliasForm {
        std::string normalized;  // not needed when it is matched as written
        bool verbatim = false;
    };
    struct Prepared {
        MatchEntry row;
        std::vector<std::string> aliases;
        std::vector<AliasForm> forms;  // one per alias
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Table = std::unordered_map<std::string, std::vector<uint32_t>, Hash, std::equal_to<>>;

    void add_variant(int64_t entry_id, std::string_view term, std::string_view text,
                     std::string_view normalized, bool is_alias, bool verbatim);

    // Set by the one-variant constructor: the texts the variant points into.
    std::vector<std::string> own_texts_;
    std::vector<std::shared_ptr<const Prepared>> entries_;
    std::unordered_map<int64_t, std::shared_ptr<const Prepared>> by_id_;
    std::vector<Variant> variants_;  // in collection order
    Table by_first_word_;            // token mode: windows start at a token with this text
    Table by_wildcard_;              // fuzzy: the variant with one character left open
    Table by_swap_;                  // fuzzy: the variant with two neighbours swapped
    Table by_deletion_;              // fuzzy: the variant with one character left out
    Table by_prefix_;                // verbatim: the first (up to three) bytes
};

}  // namespace sonvik::dictionary

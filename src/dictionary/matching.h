#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dictionary/types.h"

// Finding the user's terms and their known misspellings in a transcript, and counting the
// hits that polishing is told about.
namespace sonvik::dictionary {

// One run of ASCII letters and digits of the transcript, lower-cased, with its byte range.
struct TextToken {
    std::string text;
    size_t start = 0;
    size_t end = 0;

    bool operator==(const TextToken&) const = default;
};

struct MatchCandidate {
    std::string term;
    std::string matched_text;  // the transcript's bytes from start to end
    int64_t entry_id = 0;
    size_t start = 0;
    size_t end = 0;
    bool is_alias = false;
    DictionaryMatchType match_type = DictionaryMatchType::Exact;
};

// Everything outside ASCII letters and digits ends a token, Chinese text and accented
// letters included.
std::vector<TextToken> tokenize(std::string_view transcript);

// Every match of every enabled entry's term and aliases, entries newest first, each entry's
// term before its aliases, positions left to right.
core::Result<std::vector<MatchCandidate>> collect_match_candidates(std::string_view transcript);

// Matches one term or alias. A normalized variant of ASCII letters, digits and spaces is
// matched word by word against the tokens (and, for a short capital abbreviation, one edit
// away); anything else is looked for as written, byte for byte.
void collect_candidates_for_variant(std::string_view transcript,
                                    const std::vector<TextToken>& tokens, int64_t entry_id,
                                    std::string_view term, std::string_view variant_text,
                                    std::string_view normalized_variant, bool is_alias,
                                    std::vector<MatchCandidate>& out);

// Earlier start first, then the longer span, exact before fuzzy, aliases before terms;
// a candidate that overlaps one already kept is dropped.
std::vector<MatchCandidate> select_non_overlapping_candidates(
    std::vector<MatchCandidate> candidates);

// The selected matches that differ from their term, in transcript order: the hints for
// polishing.
core::Result<std::vector<DictionaryHit>> collect_polish_candidates(std::string_view transcript);

// Adds each entry's hits to its count and stamps its last hit, all in one transaction.
core::Status record_hits(const std::vector<DictionaryHit>& hits);

// Reads the dictionary into what matching and the conflict check of an edit keep, which the
// first dictation and the first edit would otherwise build: seconds of work on a large
// dictionary. Failures are left for those calls to meet and report. Start-up runs it on a
// worker of its own; a stop requested meanwhile (the quit) ends it between two parts of a
// reading, leaving the rest for those calls.
void prepare(std::stop_token stop = {});

}  // namespace sonvik::dictionary

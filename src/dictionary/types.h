#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

// What the dictionary hands to polishing (the hits found in a transcript) and what it gets
// back (the corrections the model proposes).
namespace sonvik::dictionary {

enum class DictionaryMatchType { Exact, FuzzyAbbreviation };

// "exact_dictionary" or "fuzzy_abbreviation", the form that leaves the program.
const char* match_type_name(DictionaryMatchType type);

struct DictionaryHit {
    std::string term;
    std::string matched_text;  // as found in the transcript
    std::int64_t entry_id = 0;
    DictionaryMatchType match_type = DictionaryMatchType::Exact;
};

enum class DictionaryLearnedCorrectionKind { TermAlias };

struct DictionaryLearnedCorrection {
    std::string source;
    std::string target;
    DictionaryLearnedCorrectionKind kind = DictionaryLearnedCorrectionKind::TermAlias;
    std::optional<float> confidence;

    bool operator==(const DictionaryLearnedCorrection&) const = default;
};

// Reads one correction of a model answer: an object with "source", "target", "kind"
// ("term_alias") and an optional numeric or null "confidence", or the same four values as
// an array. The error names the field or value that is wrong.
core::Result<DictionaryLearnedCorrection> read_learned_correction(
    const nlohmann::ordered_json& item);

}  // namespace sonvik::dictionary

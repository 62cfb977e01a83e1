#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "dictionary/types.h"

// Learning from the corrections that polishing proposes: every report is kept as an event,
// and a confident one that collides with nothing becomes a new alias of its term.
namespace sonvik::dictionary {

// A correction with both texts trimmed, alongside their normalized forms.
struct SanitizedLearnedCorrection {
    std::string source;
    std::string normalized_source;
    std::string target;
    std::string normalized_target;
    std::optional<float> confidence;
};

struct LearnOutcome {
    size_t events_recorded = 0;
    size_t aliases_added = 0;

    bool operator==(const LearnOutcome&) const = default;
};

// The confidence from which a correction is adopted, compared as a 32-bit float: a
// reported 0.95 passes, 0.9499 does not.
inline constexpr float ADOPTION_CONFIDENCE = 0.95f;

// The corrections taken from one polishing answer; those after them are ignored. A dictation
// names a few terms, and its answer a few corrections of them at most: an answer with
// thousands is no answer to learn from, and learning from it would cost the next dictation
// its wait.
inline constexpr size_t MAX_CORRECTIONS_PER_ANSWER = 32;

// An entry that holds this many aliases learns no more: every alias is matched in every
// transcript, and a term that was heard wrong in this many ways has enough of them. Aliases
// the user adds by hand are not limited.
inline constexpr size_t MAX_LEARNED_ALIASES = 64;

// Records the events and adopts aliases in one transaction: on any failure nothing of the
// call remains.
core::Result<LearnOutcome> learn_from_polish_corrections(
    const std::vector<DictionaryLearnedCorrection>& corrections);

}  // namespace sonvik::dictionary

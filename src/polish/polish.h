#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "dictionary/types.h"
#include "polish/gemini_client.h"

namespace sonvik::polish {

using dictionary::DictionaryHit;
using dictionary::DictionaryLearnedCorrection;
using dictionary::DictionaryLearnedCorrectionKind;
using dictionary::DictionaryMatchType;
using dictionary::match_type_name;
using dictionary::read_learned_correction;

struct PolishResponse {
    std::string polished_text;  // trimmed, never empty
    std::vector<DictionaryLearnedCorrection> learned_corrections;
};

inline constexpr std::string_view CUSTOM_MODEL_ID = "gemini-2.5-flash-lite-preview-09-2025";
inline constexpr double CUSTOM_TEMPERATURE = 0.1;
inline constexpr std::chrono::seconds CUSTOM_TIMEOUT{60};
extern const std::string_view POLISH_SYSTEM_PROMPT;

// Limits of one backend polishing request. Beyond the wait for the head, the whole exchange
// and the body are bounded too, so a stalled or endless reply cannot hold up a dictation.
struct BackendLimits {
    std::chrono::milliseconds head{std::chrono::seconds(15)};
    std::chrono::milliseconds total{std::chrono::seconds(120)};
    std::uint64_t max_body_bytes = 4 * 1024 * 1024;
};

// Polishes one transcript through the backend or, in "custom" mode, through Gemini with the
// user's key. Blocking. `gemini_base_url` exists for tests; the program never passes it.
core::Result<PolishResponse> polish_text(
    const std::string& raw_text, const std::optional<std::string>& language,
    const std::vector<DictionaryHit>& hits,
    std::string gemini_base_url = std::string(GEMINI_API_BASE));

nlohmann::ordered_json build_job_payload_value(const std::string& raw_text,
                                               const std::vector<DictionaryHit>& hits);
// "raw_text", "job_payload" (the job as compact text), "job", then "lang" and
// "dictionary_candidates" when there are any.
nlohmann::ordered_json build_backend_request_body(const std::string& raw_text,
                                                  const nlohmann::ordered_json& job,
                                                  const std::optional<std::string>& language,
                                                  const std::vector<DictionaryHit>& hits);
// Compact JSON with non-ASCII characters left as UTF-8.
std::string to_compact_json(const nlohmann::ordered_json& value);

core::Result<PolishResponse> parse_polish_response(nlohmann::ordered_json answer);

core::Result<PolishResponse> polish_via_backend(std::string url, nlohmann::ordered_json body,
                                                const BackendLimits& limits = {});

// `gemini_base_url` exists for tests; the program always talks to GEMINI_API_BASE.
core::Result<PolishResponse> polish_via_custom(
    std::string api_key, std::string model, std::string prompt,
    std::chrono::milliseconds limit = CUSTOM_TIMEOUT,
    std::string gemini_base_url = std::string(GEMINI_API_BASE));

// The reply text, trimmed.
core::Result<std::string> call_custom_model(const GeminiClient& client, std::string_view model,
                                            std::string_view system_prompt, std::string_view prompt,
                                            std::chrono::milliseconds limit);

}  // namespace sonvik::polish

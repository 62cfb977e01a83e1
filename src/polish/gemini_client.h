#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"

namespace sonvik::polish {

inline constexpr std::string_view GEMINI_API_BASE = "https://generativelanguage.googleapis.com";

// A failed model call; `timed_out` tells the time limit apart from every other failure.
struct GeminiFailure {
    bool timed_out = false;
    core::Error error;
};

// Just enough of the Gemini API for one "generateContent" call with a system instruction and a
// single user message. The key goes only into the x-goog-api-key header: never into the URL,
// never into a log line, and the request follows no redirect so it cannot be handed elsewhere.
class GeminiClient {
public:
    // Fails for a key that cannot travel in a header (empty, or with line breaks or other
    // control characters). `base_url` is for tests; the program always uses GEMINI_API_BASE.
    static core::Result<GeminiClient> create(std::string api_key,
                                             std::string base_url = std::string(GEMINI_API_BASE));

    // The text of the first answer candidate (its parts joined), untrimmed.
    std::expected<std::string, GeminiFailure> generate(std::string_view model,
                                                       std::string_view system_instruction,
                                                       std::string_view user_text,
                                                       double temperature,
                                                       std::chrono::milliseconds limit) const;

private:
    GeminiClient(std::string api_key, std::string base_url)
        : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {}

    std::string api_key_;
    std::string base_url_;
    net::Client http_;
};

}  // namespace sonvik::polish

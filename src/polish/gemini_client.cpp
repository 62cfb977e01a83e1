/*
 * Sends one prompt to Gemini over HTTP and returns the text of the answer or a failure. create()
 * checks the key and trims the base URL once, so generate() uses both as they are. generate() then
 * builds the JSON body, sends it under one total time limit, and judges the HTTP status before the
 * shape of the answer.
 */
#include "polish/gemini_client.h"

#include <nlohmann/json.hpp>

#include "core/json_limits.h"

namespace sonvik::polish {
namespace {

using Json = nlohmann::ordered_json;

// A model reply is text; anything beyond this is not an answer we could use.
constexpr std::uint64_t MAX_REPLY_BYTES = 8 * 1024 * 1024;

// For failures found after a reply has arrived, which are by definition not timeouts.
std::unexpected<GeminiFailure> call_failed(std::string text) {
    return std::unexpected(GeminiFailure{false, core::Error(std::move(text))});
}

}  // namespace

core::Result<GeminiClient> GeminiClient::create(std::string api_key, std::string base_url) {
    if (api_key.empty())
        return core::fail("API Key 为空");
    // Read as unsigned, because with a signed char bytes from 0x80 up would be negative and fail
    // the `< 0x20` test.
    for (unsigned char c : api_key)
        if (c < 0x20 || c == 0x7f)
            return core::fail("API Key 含有非法字符");
    while (base_url.ends_with('/'))
        base_url.pop_back();
    return GeminiClient(std::move(api_key), std::move(base_url));
}

std::expected<std::string, GeminiFailure> GeminiClient::generate(
    std::string_view model, std::string_view system_instruction, std::string_view user_text,
    double temperature, std::chrono::milliseconds limit) const {
    Json body;
    body["systemInstruction"] = {{"parts", Json::array({{{"text", system_instruction}}})}};
    body["contents"] =
        Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", user_text}}})}}});
    body["generationConfig"] = {{"temperature", temperature}};

    net::Request request;
    request.method = "POST";
    request.url = base_url_ + "/v1beta/models/" + std::string(model) + ":generateContent";
    request.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", api_key_}};
    // With `replace`, invalid UTF-8 in the input is substituted; the default handler would throw.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.follow_redirects = false;
    request.timeouts.total = limit;
    request.max_body_bytes = MAX_REPLY_BYTES;

    auto response = http_.send(request);
    if (!response) {
        const bool timed_out = response.error().kind == net::FailureKind::Timeout ||
                               response.error().kind == net::FailureKind::HeadTimeout;
        return std::unexpected(GeminiFailure{timed_out, std::move(response.error().error)});
    }

    // A parse failure is only marked as discarded here, so that an error status with a body that
    // is not JSON is still reported by its status.
    Json answer = core::parse_json<Json>(response->body).value_or(Json(Json::value_t::discarded));
    const int status = response->head.status;
    if (status < 200 || status > 299) {
        std::string detail = "Unknown error";
        if (answer.is_object() && answer.contains("error") && answer["error"].is_object()) {
            const auto& error = answer["error"];
            if (error.contains("message") && error["message"].is_string())
                detail = text::excerpt(error["message"].get_ref<const std::string&>());
        }
        return call_failed(
            fmt::format("Gemini API 返回错误 (status={}): {}", net::status_text(status), detail));
    }
    if (answer.is_discarded() || !answer.is_object())
        return call_failed("Gemini API 响应不是合法 JSON");
    const auto candidates = answer.find("candidates");
    if (candidates == answer.end() || !candidates->is_array() || candidates->empty())
        return call_failed("Gemini API 未返回候选回答");
    const Json& first = (*candidates)[0];
    std::string text;
    // Tells an empty text from none at all: a part holding "" succeeds with an empty string.
    bool has_text = false;
    if (first.is_object() && first.contains("content") && first["content"].is_object()) {
        const Json& content = first["content"];
        if (content.contains("parts") && content["parts"].is_array()) {
            // Parts are joined without a separator, so "Hel" and "lo" give "Hello"; parts without
            // text are skipped.
            for (const Json& part : content["parts"]) {
                if (part.is_object() && part.contains("text") && part["text"].is_string()) {
                    text += part["text"].get<std::string>();
                    has_text = true;
                }
            }
        }
    }
    if (!has_text)
        return call_failed("Gemini API 未返回候选回答");
    return text;
}

}  // namespace sonvik::polish

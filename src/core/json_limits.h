#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"

// Bounds for JSON that comes from the network or from a file. The readers, and much of what is
// done with a value afterwards (copying, comparing, writing it out), recurse once per level of
// nesting: an answer of a hundred thousand brackets would end the program on its stack.
namespace sonvik::core {

// No document the program reads needs more than a few levels.
inline constexpr int MAX_JSON_DEPTH = 128;

// Whether arrays and objects in `text` nest deeper than `limit`, the outermost one counting
// as the first level. Text inside strings is skipped; for text that is no JSON at all the
// answer means nothing, and the parse fails anyway.
bool json_nests_deeper_than(std::string_view text, int limit);

// An error text for JSON refused by json_nests_deeper_than.
std::string json_too_deep_text(int limit = MAX_JSON_DEPTH);

// One JSON document (white space around it allowed) of nlohmann's type `Json`, refused when it
// nests deeper than MAX_JSON_DEPTH. The error is the reader's description, shortened.
template <typename Json>
Result<Json> parse_json(std::string_view text) {
    if (json_nests_deeper_than(text, MAX_JSON_DEPTH))
        return fail(json_too_deep_text());
    try {
        return Json::parse(text);
    } catch (const typename Json::exception& e) {
        // The description quotes the token it stopped at, which can be a whole long string.
        return fail(text::excerpt(e.what()));
    }
}

// A value named for an error or a log line by its kind and size, never written out: "object
// of 3 keys", "array of 2 items", "string of 12 bytes", "number", ...
template <typename Json>
std::string json_kind(const Json& value) {
    if (value.is_object())
        return fmt::format("object of {} keys", value.size());
    if (value.is_array())
        return fmt::format("array of {} items", value.size());
    if (value.is_string())
        return fmt::format("string of {} bytes",
                           value.template get_ref<const std::string&>().size());
    if (value.is_number())
        return "number";
    if (value.is_boolean())
        return "boolean";
    if (value.is_null())
        return "null";
    return "value";
}

}  // namespace sonvik::core

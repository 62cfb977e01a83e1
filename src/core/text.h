#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Small text rules shared across modules: what counts as UTF-8, as white space, as blank.
namespace sonvik::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Length of the longest valid UTF-8 prefix of `s`.
size_t valid_utf8_prefix(std::string_view s);
// The bytes with every byte that does not start a valid UTF-8 sequence turned into U+FFFD,
// so the result is always valid text.
std::string lossy_utf8(std::string_view bytes);

// Strips Unicode white space (ASCII blanks, tabs and line breaks, no-break and ideographic
// spaces, ...) from both ends. Expects valid UTF-8; other bytes are never stripped.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);

// The code point of the valid UTF-8 sequence at `at`, which then moves past it; none for a
// byte that starts no valid sequence, which `at` then moves past alone.
std::optional<char32_t> next_code_point(std::string_view s, size_t& at);

// At most `max_bytes` of `s` for an error or a log line, cut where a character begins and
// then marked with how long the whole was; `s` itself when it is short enough. What another
// program sends can be megabytes long.
std::string excerpt(std::string_view s, size_t max_bytes = 300);

// Lower-cases A to Z only; every other byte stays as it is.
std::string ascii_lower(std::string_view s);

// The value of an environment variable; one that is not valid UTF-8 counts as unset.
std::optional<std::string> env(const char* name);

}  // namespace sonvik::text

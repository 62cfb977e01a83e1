#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// A strict JSON reader that keeps where every value stands in the text, and the string
// escaping of the writer. The settings file needs both: its errors name a line and a
// column, and a key given twice must be refused rather than silently overwritten.
namespace sonvik::settings::json {

struct Member;

struct Value {
    enum class Kind { Null, Bool, Integer, Float, String, Array, Object };

    Kind kind = Kind::Null;
    // Byte offset where a reader points at this value: the last character of a scalar,
    // the opening bracket of an array or object.
    size_t at = 0;
    // Byte offset of the closing bracket of an array or object.
    size_t end = 0;
    bool boolean = false;
    // The decoded text of a string, the source text of a number.
    std::string text;
    std::vector<Value> elements;
    std::vector<Member> members;  // in the order of the text, duplicates kept
};

struct Member {
    std::string key;
    size_t key_at = 0;  // the closing quotation mark of the key
    Value value;
};

// Parses the whole text: one value with nothing but white space after it. Errors read like
// "expected `,` or `}` at line 3 column 5".
core::Result<Value> parse(std::string_view text);

// "at line L column C" for a byte offset of the text; columns count characters from 1.
std::string position(std::string_view text, size_t offset);

// Appends `s` as a JSON string literal: quotation mark, backslash and control characters
// escaped, everything else (non-ASCII included) as it is.
void append_quoted(std::string& out, std::string_view s);

}  // namespace sonvik::settings::json

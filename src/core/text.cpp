/*
 * Validates, decodes, repairs and trims UTF-8 held in plain byte strings. sequence_length decides
 * what counts as a character, and the prefix, trimming and stepping functions build on its answer.
 * decode checks nothing itself, so it may only be given a non-zero length that sequence_length
 * returned for the same position. excerpt skips validation and looks only at continuation bytes.
 */
#include "core/text.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace sonvik::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t sequence_length(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; they end in
    // the 0 below, as does a stray continuation byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0)
            lo = 0xA0;  // overlong
        if (b0 == 0xED)
            hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90;  // overlong
        if (b0 == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // Comes before any further byte is read, so a character cut off by the end of the text is
    // invalid rather than read past the end.
    if (i + len > s.size())
        return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < len; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    return len;
}

char32_t decode(std::string_view s, size_t i, size_t len) {
    const auto byte = [&](size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[k]));
    };
    switch (len) {
        case 1:
            return byte(i);
        case 2:
            return ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
        case 3:
            // For example, E3 80 80 gives 3 << 12 = U+3000, the ideographic space.
            return ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        default:
            return ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) |
                   ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
    }
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t valid = valid_utf8_prefix(bytes);
        out.append(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (!bytes.empty()) {
            out += "\xEF\xBF\xBD";
            // Only one byte goes per mark, so a three-byte character cut to E4 B8 becomes two
            // marks.
            bytes.remove_prefix(1);
        }
    }
    return out;
}

size_t valid_utf8_prefix(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t len = sequence_length(s, i);
        if (len == 0)
            break;
        i += len;
    }
    return i;
}

bool is_valid_utf8(std::string_view s) {
    return valid_utf8_prefix(s) == s.size();
}

std::string_view trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = sequence_length(s, begin);
        if (len == 0 || !is_space(decode(s, begin, len)))
            break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        size_t len = sequence_length(s, start);
        // The bytes stepped over must be exactly one character. In "a", space, 0x80, start lands
        // on the space with len 1 but end - start 2, so nothing is stripped.
        if (len != end - start || !is_space(decode(s, start, len)))
            break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::optional<char32_t> next_code_point(std::string_view s, size_t& at) {
    // The first byte is read unchecked, so `at` must be below s.size().
    const size_t len = sequence_length(s, at);
    if (len == 0) {
        ++at;
        return std::nullopt;
    }
    const char32_t cp = decode(s, at, len);
    at += len;
    return cp;
}

std::string excerpt(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes)
        return std::string(s);
    // s[cut] exists because s is longer than max_bytes. With a limit of 4 and two three-byte
    // characters, s[4] is a continuation byte, so the cut moves back to 3. The marker is added on
    // top of the limit.
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
    return fmt::format("{}…（共 {} 字节）", s.substr(0, cut), s.size());
}

bool is_blank(std::string_view s) {
    return trim(s).empty();
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    std::string s(value);
    if (!is_valid_utf8(s))
        return std::nullopt;
    return s;
}

}  // namespace sonvik::text

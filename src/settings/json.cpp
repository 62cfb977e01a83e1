/*
 * Turns JSON text into a tree of values, and strings back into JSON literals. Parser reads with
 * one shared cursor: document() checks the encoding, then value() picks a method by the first
 * character, and array() and object() call back into value() with a growing depth. The first
 * failure ends the parse and travels up as an error, whose line and column position() works out
 * from a byte offset. append_quoted() shares no state with the parser.
 */
#include "settings/json.h"

#include <fmt/format.h>

#include "core/json_limits.h"
#include "core/text.h"

namespace sonvik::settings::json {

namespace {

// Deeper nesting is refused, so a hostile file cannot exhaust the stack.
constexpr int MAX_DEPTH = core::MAX_JSON_DEPTH;

// Each parsing method expects the cursor on the first character of its construct and, on success,
// leaves it just past the last one. White space between constructs is skipped by the callers.
// After a failure the cursor and the half-filled output mean nothing, so the error has to be
// passed straight up. One instance parses one text, since the cursor is not rewound.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    core::Result<Value> document() {
        // Checked before anything else, so string() can copy bytes of 0x80 and above without
        // looking at them again.
        if (size_t valid = text::valid_utf8_prefix(text_); valid < text_.size())
            return fail_at(valid, "invalid UTF-8");
        skip_space();
        Value root;
        if (auto ok = value(root, 0); !ok)
            return core::failed(ok);
        skip_space();
        // A number or literal stops at the first character that is not its own, so "truex" or "01"
        // gets as far as here and is refused at the "x" or the "1".
        if (pos_ < text_.size())
            return fail_at(pos_, "trailing characters");
        return root;
    }

private:
    std::string_view text_;
    // Stays within 0 and text_.size(): it moves only over characters already seen to be there.
    size_t pos_ = 0;

    // Takes an offset rather than using the cursor, because several callers point at a character
    // they have already passed.
    std::unexpected<core::Error> fail_at(size_t offset, std::string_view message) const {
        return core::fail("{} {}", message, position(text_, offset));
    }
    // An error at the end of the text points at its last character.
    std::unexpected<core::Error> fail_eof(std::string_view message) const {
        return fail_at(text_.empty() ? 0 : text_.size() - 1, message);
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Needs at_end() to be false, as indexing a string_view past its end is undefined.
    char peek() const { return text_[pos_]; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    // Depth counts the containers around this value. Only arrays and objects add one, so a scalar
    // inside the deepest permitted array still parses.
    core::Status value(Value& out, int depth) {
        if (at_end())
            return fail_eof("EOF while parsing a value");
        switch (peek()) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"':
                out.kind = Value::Kind::String;
                return string(out.text, out.at);
            case 't':
                return literal(out, "true", Value::Kind::Bool, true);
            case 'f':
                return literal(out, "false", Value::Kind::Bool, false);
            case 'n':
                return literal(out, "null", Value::Kind::Null, false);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                    return number(out);
                return fail_at(pos_, "expected value");
        }
    }

    // Compares character by character so that the error is exact: "nul" at the end of the text is
    // an EOF error, while "nulx" fails at the "x".
    core::Status literal(Value& out, std::string_view word, Value::Kind kind, bool boolean) {
        for (char c : word) {
            if (at_end())
                return fail_eof("EOF while parsing a value");
            if (peek() != c)
                return fail_at(pos_, "expected ident");
            ++pos_;
        }
        out.kind = kind;
        out.boolean = boolean;
        out.at = pos_ - 1;
        return {};
    }

    // Checks the form and keeps the source text without converting it, so no range or precision is
    // lost here. A fraction or an exponent makes it a Float even when the value is whole: "10" is
    // an Integer, "1e1" and "1.0" are Floats.
    core::Status number(Value& out) {
        const size_t start = pos_;
        const auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        // At least one digit is required, which refuses "-", "1." and "1e".
        const auto digits = [&]() -> core::Status {
            if (!digit())
                return at_end() ? fail_eof("EOF while parsing a value")
                                : fail_at(pos_, "invalid number");
            while (digit())
                ++pos_;
            return {};
        };
        bool integer = true;
        if (peek() == '-')
            ++pos_;
        // A leading zero stands alone. Any digit after it is left unread for the caller to refuse.
        if (!at_end() && peek() == '0') {
            ++pos_;
        } else if (auto ok = digits(); !ok) {
            return ok;
        }
        if (!at_end() && peek() == '.') {
            integer = false;
            ++pos_;
            if (auto ok = digits(); !ok)
                return ok;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integer = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++pos_;
            if (auto ok = digits(); !ok)
                return ok;
        }
        out.kind = integer ? Value::Kind::Integer : Value::Kind::Float;
        out.text = std::string(text_.substr(start, pos_ - start));
        out.at = pos_ - 1;
        return {};
    }

    // The first byte carries the length mark and the top bits, each further byte six more bits.
    // For example, U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
    static void append_utf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // Reads exactly four hex digits of either case, with the cursor just past the "u". The result
    // is one UTF-16 unit, at most 0xFFFF, and may be half of a surrogate pair, which the caller
    // has to sort out.
    core::Result<char32_t> hex4() {
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return fail_eof("EOF while parsing a string");
            char c = peek();
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return fail_at(pos_, "invalid escape");
            v = v * 16 + static_cast<char32_t>(d);
            ++pos_;
        }
        return v;
    }

    // At the opening quotation mark; leaves `closing` at the closing one.
    core::Status string(std::string& out, size_t& closing) {
        ++pos_;
        out.clear();
        while (true) {
            if (at_end())
                return fail_eof("EOF while parsing a string");
            char c = peek();
            if (c == '"') {
                closing = pos_++;
                return {};
            }
            // The cast matters where char is signed: without it every non-ASCII byte would be
            // negative and count as a control character.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail_at(pos_,
                               "control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end())
                return fail_eof("EOF while parsing a string");
            char e = peek();
            ++pos_;
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit)
                        return core::failed(unit);
                    char32_t cp = *unit;
                    // A low surrogate is valid only after a high one, and that case consumes it
                    // below, so one met here stands alone. The cursor is past the escape, hence
                    // the step back to its last digit.
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        return fail_at(pos_ - 1, "invalid unicode code point");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // At the end of the text substr() gives a shorter view, which simply fails
                        // the comparison.
                        if (text_.substr(pos_, 2) != "\\u")
                            return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
                        pos_ += 2;
                        auto low = hex4();
                        if (!low)
                            return core::failed(low);
                        if (*low < 0xDC00 || *low > 0xDFFF)
                            return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
                        // Each half carries ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10)
                        // + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    // The cursor has already moved past the escape letter, so the error steps back
                    // to it.
                    return fail_at(pos_ - 1, "invalid escape");
            }
        }
    }

    core::Status array(Value& out, int depth) {
        // Tested before descending, as each level of nesting uses stack. The outermost container
        // has depth 1, so exactly MAX_DEPTH levels are accepted.
        if (depth > MAX_DEPTH)
            return fail_at(pos_, "recursion limit exceeded");
        out.kind = Value::Kind::Array;
        out.at = pos_++;
        skip_space();
        // The empty array is handled apart, because the loop below demands an element first.
        if (!at_end() && peek() == ']') {
            out.end = pos_++;
            return {};
        }
        while (true) {
            // A fresh value for each round, so nothing of the previous element carries over.
            Value element;
            if (auto ok = value(element, depth); !ok)
                return ok;
            out.elements.push_back(std::move(element));
            skip_space();
            if (at_end())
                return fail_eof("EOF while parsing a list");
            if (peek() == ']') {
                out.end = pos_++;
                return {};
            }
            if (peek() != ',')
                return fail_at(pos_, "expected `,` or `]`");
            ++pos_;
            skip_space();
            // Without this check "[1,]" would be reported as a missing value instead of a trailing
            // comma.
            if (!at_end() && peek() == ']')
                return fail_at(pos_, "trailing comma");
        }
    }

    // Follows the same scheme as array(), with a key and a colon before each value. Keys are not
    // compared with each other here.
    core::Status object(Value& out, int depth) {
        if (depth > MAX_DEPTH)
            return fail_at(pos_, "recursion limit exceeded");
        out.kind = Value::Kind::Object;
        out.at = pos_++;
        skip_space();
        if (!at_end() && peek() == '}') {
            out.end = pos_++;
            return {};
        }
        while (true) {
            if (at_end())
                return fail_eof("EOF while parsing an object");
            if (peek() != '"')
                return fail_at(pos_, "key must be a string");
            Member member;
            if (auto ok = string(member.key, member.key_at); !ok)
                return ok;
            skip_space();
            if (at_end())
                return fail_eof("EOF while parsing an object");
            if (peek() != ':')
                return fail_at(pos_, "expected `:`");
            ++pos_;
            skip_space();
            if (auto ok = value(member.value, depth); !ok)
                return ok;
            out.members.push_back(std::move(member));
            skip_space();
            if (at_end())
                return fail_eof("EOF while parsing an object");
            if (peek() == '}') {
                out.end = pos_++;
                return {};
            }
            if (peek() != ',')
                return fail_at(pos_, "expected `,` or `}`");
            ++pos_;
            skip_space();
            // Otherwise the next round would blame the brace for not being a string key.
            if (!at_end() && peek() == '}')
                return fail_at(pos_, "trailing comma");
        }
    }
};

}  // namespace

core::Result<Value> parse(std::string_view text) {
    // The parser only views the text, but the resulting values own their strings, so they may
    // outlive it.
    return Parser(text).document();
}

std::string position(std::string_view text, size_t offset) {
    size_t line = 1, column = 0;
    const auto starts_char = [&](size_t i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and do not start a character.
        return (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    };
    // An offset past the end is clamped, so the loop never reads outside the text.
    size_t stop = offset < text.size() ? offset : text.size();
    for (size_t i = 0; i < stop; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else if (starts_char(i)) {
            ++column;
        }
    }
    // The loop stops before the offset, so the character there is added now. A newline is not
    // counted: offset 2 of "ab\n" stays at column 2.
    if (offset < text.size() && text[offset] != '\n')
        ++column;
    return fmt::format("at line {} column {}", line, column);
}

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    out += '"';
}

}  // namespace sonvik::settings::json

/*
 * Turns the settings document into JSON text and back. For writing, a Writer renders the inner
 * values first and joins them into the enclosing objects; bad text only sets a flag, which to_json
 * checks once the whole document is built. For reading, the text is parsed into a tree of values,
 * and a Reader walks it, overwriting the defaults of a new AppSettings field by field. The first
 * error ends that walk and is handed up through each level, so a half-filled document is not
 * returned. Both directions share the tables of enum names.
 */
#include "settings/document.h"

#include <array>
#include <bitset>
#include <charconv>

#include <fmt/format.h>

#include "core/text.h"
#include "settings/json.h"

namespace sonvik::settings {

// Fields not set here keep their member defaults. AppSettings starts its `hotkey` from this
// binding, so a file without that key ends up with it, while a missing `hold_hotkey` stays empty.
HotkeySettings HotkeySettings::default_binding() {
    HotkeySettings s;
    s.modifiers = {"shift", "alt"};
    // Assigning a literal here trips a false -Wrestrict in GCC 12.
    s.key = std::string("r");
    return s;
}

namespace {

// A name's position in these tables is the numeric value of its enumerator: the writer indexes by
// the value and the reader casts the index back. Toggle is 0 and so "toggle" comes first. A new
// enumerator needs its name at the same position, or files change their meaning.
constexpr std::array<std::string_view, 2> TRIGGER_MODES{"toggle", "hold"};
constexpr std::array<std::string_view, 2> INPUT_KINDS{"keyboard", "mouse"};
constexpr std::array<std::string_view, 2> CLICK_MODES{"single", "double"};

// ---- writing ------------------------------------------------------------------------------

struct Field {
    // Only a view, so the key's characters must outlive the Field; the callers here pass literals.
    std::string_view key;
    std::string value;  // already rendered for its depth
};

std::string indent(int depth) {
    return std::string(static_cast<size_t>(depth) * 2, ' ');
}

// `depth` is the level of the braces, with members one level deeper: at depth 1 the members get
// four spaces and the closing brace two. The opening brace is not indented because it follows its
// key on the same line. Values are inserted verbatim, so a nested one must already have been
// rendered for depth + 1.
std::string object(const std::vector<Field>& fields, int depth) {
    std::string out = "{\n";
    for (size_t i = 0; i < fields.size(); ++i) {
        out += indent(depth + 1);
        json::append_quoted(out, fields[i].key);
        out += ": ";
        out += fields[i].value;
        if (i + 1 < fields.size())
            out += ',';
        out += '\n';
    }
    out += indent(depth) + "}";
    return out;
}

// Use one Writer per document, since the failure flag is never cleared. Text taken from the
// settings has to go through str(), which is where its encoding is checked.
class Writer {
public:
    std::string flag(bool b) { return b ? "true" : "false"; }
    // An empty optional is written as null and not left out, so the file has the same keys
    // whatever is set. Reading null back gives an empty optional again.
    std::string flag(const std::optional<bool>& b) { return b ? flag(*b) : "null"; }

    // Returns a quoted text even after a failed check, so rendering runs on to the end; the result
    // is usable only if failed() is false afterwards.
    std::string str(std::string_view s) {
        // A file with bad UTF-8 would read back as the default document and lose everything.
        if (!text::is_valid_utf8(s))
            failed_ = true;
        std::string out;
        json::append_quoted(out, s);
        return out;
    }
    std::string opt_str(const std::optional<std::string>& s) { return s ? str(*s) : "null"; }

    // `depth` is the level of the brackets. The modifiers of a binding at depth 1 are rendered
    // with depth 2: elements get six spaces and the closing bracket four. An empty list stays on
    // one line.
    std::string texts(const std::vector<std::string>& list, int depth) {
        if (list.empty())
            return "[]";
        std::string out = "[\n";
        for (size_t i = 0; i < list.size(); ++i) {
            out += indent(depth + 1) + str(list[i]);
            if (i + 1 < list.size())
                out += ',';
            out += '\n';
        }
        return out + indent(depth) + "]";
    }

    // The value is used directly as an index, so it must be one of the declared enumerators and
    // the table must belong to that enum.
    template <size_t N, typename E>
    std::string variant(const std::array<std::string_view, N>& names, E value) {
        return str(names[static_cast<size_t>(value)]);
    }

    // The mouse button is a uint8_t, which std::to_string promotes to int: button 4 becomes the
    // digit 4, not a character with that code.
    std::string binding(const HotkeySettings& h, int depth) {
        return object(
            {
                {"enabled", flag(h.enabled)},
                {"keyboard_enabled", flag(h.keyboard_enabled)},
                {"modifiers", texts(h.modifiers, depth + 1)},
                {"key", str(h.key)},
                {"trigger_mode", variant(TRIGGER_MODES, h.trigger_mode)},
                {"input_kind", variant(INPUT_KINDS, h.input_kind)},
                {"mouse_enabled", flag(h.mouse_enabled)},
                {"mouse_button", h.mouse_button ? std::to_string(*h.mouse_button) : "null"},
                {"mouse_click_mode", variant(CLICK_MODES, h.mouse_click_mode)},
            },
            depth);
    }

    // The depths are passed by hand: the root is 0, so each section placed directly in it takes 1.
    // A new setting needs an entry here and also one in the Reader's field table and switch; with
    // only one side done it is either not saved or skipped on loading.
    std::string document(const AppSettings& s) {
        return object(
            {
                {"onboarded", flag(s.onboarded)},
                {"hotkey", binding(s.hotkey, 1)},
                {"hold_hotkey", s.hold_hotkey ? binding(*s.hold_hotkey, 1) : "null"},
                {"llm", object(
                            {
                                // The key lives in the keychain, never in this file.
                                {"api_key", "null"},
                                {"model", opt_str(s.llm.model)},
                                {"enable_polish", flag(s.llm.enable_polish)},
                                {"polish_mode", opt_str(s.llm.polish_mode)},
                                {"backend_url", opt_str(s.llm.backend_url)},
                            },
                            1)},
                {"audio", object(
                              {
                                  {"input_device", opt_str(s.audio.input_device)},
                                  {"auto_mute_output_during_recording",
                                   flag(s.audio.auto_mute_output_during_recording)},
                              },
                              1)},
                {"appearance", object(
                                   {
                                       {"hide_dock_icon", flag(s.appearance.hide_dock_icon)},
                                       {"theme_name", opt_str(s.appearance.theme_name)},
                                   },
                                   1)},
                {"autostart", object({{"enabled", flag(s.autostart.enabled)}}, 1)},
                {"updater", object({{"auto_check", flag(s.updater.auto_check)}}, 1)},
            },
            0);
    }

    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

// ---- reading ------------------------------------------------------------------------------

using json::Value;
using Kind = Value::Kind;

// Keeps the source text only to turn byte offsets into positions for error messages. It must be
// the same text the values were parsed from, and must stay alive as long as the Reader.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Keys missing from the file leave the defaults in `s`, so an empty object yields a default
    // document. The callback gets a key's index in `fields`, which ties the case numbers below to
    // the order of that table: inserting a name in the middle shifts the cases after it.
    core::Result<AppSettings> document(const Value& root) {
        AppSettings s;
        static constexpr std::array<std::string_view, 8> fields{
            "onboarded", "hotkey",     "hold_hotkey", "llm",
            "audio",     "appearance", "autostart",   "updater"};
        auto seen = members(root, "struct AppSettings", fields, [&](size_t i, const Value& v) {
            switch (i) {
                case 0:
                    return assign(s.onboarded, flag(v));
                case 1:
                    return assign(s.hotkey, binding(v));
                case 2:
                    // Null means no hold binding and is accepted here only; for `hotkey` it goes
                    // to binding(), which rejects it as not being an object.
                    if (v.kind == Kind::Null) {
                        s.hold_hotkey.reset();
                        return core::Status{};
                    }
                    return assign(s.hold_hotkey, binding(v));
                case 3:
                    return llm(v, s.llm);
                case 4:
                    return audio(v, s.audio);
                case 5:
                    return appearance(v, s.appearance);
                case 6:
                    // The index is ignored because a section has a single field, so it can only be
                    // 0.
                    return section(v, "struct AutostartSettings", {"enabled"},
                                   [&](size_t, const Value& f) {
                                       return assign(s.autostart.enabled, optional_flag(f));
                                   });
                // Reached for index 7 alone, "updater", because members() passes on no index
                // beyond the table.
                default:
                    return section(v, "struct UpdaterSettings", {"auto_check"},
                                   [&](size_t, const Value& f) {
                                       return assign(s.updater.auto_check, optional_flag(f));
                                   });
            }
        });
        if (!seen)
            return core::failed(seen);
        return s;
    }

private:
    std::string_view text_;

    // Returns std::unexpected so that functions with different result types can return the error
    // directly.
    std::unexpected<core::Error> fail_at(size_t offset, std::string_view message) const {
        return core::fail("{} {}", message, json::position(text_, offset));
    }

    static std::string describe(const Value& v) {
        switch (v.kind) {
            case Kind::Null:
                return "null";
            case Kind::Bool:
                return fmt::format("boolean `{}`", v.boolean);
            case Kind::Integer:
                return fmt::format("integer `{}`", v.text);
            case Kind::Float:
                return fmt::format("floating point `{}`", v.text);
            case Kind::String: {
                std::string quoted;
                json::append_quoted(quoted, v.text);
                return "string " + quoted;
            }
            case Kind::Array:
                return "sequence";
            default:
                return "map";
        }
    }

    // The number 5 given for `onboarded` reads "invalid type: integer `5`, expected a boolean",
    // followed by the position where the value starts.
    std::unexpected<core::Error> wrong_type(const Value& v, std::string_view expected) const {
        return fail_at(v.at, fmt::format("invalid type: {}, expected {}", describe(v), expected));
    }

    // Leaves the target untouched when the result is an error. The two types may differ as long as
    // the value can be assigned, which is how a HotkeySettings goes into the optional
    // `hold_hotkey`.
    template <typename T, typename R>
    static core::Status assign(T& target, R result) {
        if (!result)
            return core::failed(result);
        target = std::move(*result);
        return {};
    }

    // Walks the members of an object, calling `on_field(index, value)` for each defined key
    // and skipping the others. Returns which fields were present.
    template <size_t N, typename F>
    core::Result<std::bitset<N>> members(const Value& v, std::string_view type,
                                         const std::array<std::string_view, N>& fields,
                                         F&& on_field) const {
        if (v.kind != Kind::Object)
            return wrong_type(v, type);
        std::bitset<N> seen;
        for (const auto& m : v.members) {
            // A linear search is enough for tables this short; ending at N means the key is not in
            // the table.
            size_t i = 0;
            while (i < N && fields[i] != m.key)
                ++i;
            if (i == N)
                continue;
            // Unknown keys have already left the loop, so only repeated known keys are caught
            // here.
            if (seen[i])
                return fail_at(m.key_at, fmt::format("duplicate field `{}`", m.key));
            // Records that the key is present, whatever its value. This lets binding() tell a
            // missing key from one given an empty value.
            seen[i] = true;
            if (auto ok = on_field(i, m.value); !ok)
                return core::failed(ok);
        }
        return seen;
    }

    // The fixed array size lets callers write a plain braced list such as {"enabled"}, from which
    // members() could not deduce N. The set of seen fields is dropped because a section's field
    // may be missing.
    template <typename F>
    core::Status section(const Value& v, std::string_view type,
                         const std::array<std::string_view, 1>& fields, F&& on_field) const {
        auto seen = members(v, type, fields, std::forward<F>(on_field));
        if (!seen)
            return core::failed(seen);
        return {};
    }

    // Wraps a successful value in a filled optional. The callers deal with null beforehand, so an
    // empty optional never comes from here.
    template <typename T>
    static core::Result<std::optional<T>> present(core::Result<T> r) {
        if (!r)
            return core::failed(r);
        return std::optional<T>(std::move(*r));
    }

    // No conversion takes place: the number 1 or the string "true" is an error.
    core::Result<bool> flag(const Value& v) const {
        if (v.kind != Kind::Bool)
            return wrong_type(v, "a boolean");
        return v.boolean;
    }
    core::Result<std::optional<bool>> optional_flag(const Value& v) const {
        if (v.kind == Kind::Null)
            return std::optional<bool>();
        return present(flag(v));
    }
    core::Result<std::string> string(const Value& v) const {
        if (v.kind != Kind::String)
            return wrong_type(v, "a string");
        return v.text;
    }
    core::Result<std::optional<std::string>> optional_string(const Value& v) const {
        if (v.kind == Kind::Null)
            return std::optional<std::string>();
        return present(string(v));
    }
    // One element that is not a string fails the whole list, and the error points at that element,
    // not at the list.
    core::Result<std::vector<std::string>> strings(const Value& v) const {
        if (v.kind != Kind::Array)
            return wrong_type(v, "a sequence");
        std::vector<std::string> out;
        for (const auto& e : v.elements) {
            auto s = string(e);
            if (!s)
                return core::failed(s);
            out.push_back(std::move(*s));
        }
        return out;
    }
    core::Result<std::optional<uint8_t>> optional_button(const Value& v) const {
        if (v.kind == Kind::Null)
            return std::optional<uint8_t>();
        if (v.kind != Kind::Integer)
            return wrong_type(v, "u8");
        unsigned value = 0;
        // JSON's minus zero is still zero.
        const char* first = v.text.data() + (v.text == "-0" ? 1 : 0);
        const char* last = v.text.data() + v.text.size();
        // from_chars takes no minus sign for an unsigned type, so -1 fails here, and a number too
        // large for unsigned is reported through `ec`. The test against 255 must come before the
        // cast, which would turn 300 into 44.
        auto [end, ec] = std::from_chars(first, last, value);
        if (ec != std::errc() || end != last || value > 255)
            return fail_at(v.at, fmt::format("invalid value: integer `{}`, expected u8", v.text));
        return std::optional<uint8_t>(static_cast<uint8_t>(value));
    }
    // Names must match exactly, including case. E appears only in the return type, so callers have
    // to name it.
    template <typename E, size_t N>
    core::Result<E> variant(const Value& v, const std::array<std::string_view, N>& names) const {
        if (v.kind != Kind::String)
            return wrong_type(v, "variant identifier");
        for (size_t i = 0; i < N; ++i)
            if (names[i] == v.text)
                return static_cast<E>(i);
        // For the trigger mode `press` the message becomes "unknown variant `press`, expected one
        // of `toggle`, `hold`", followed by the position.
        std::string expected;
        for (size_t i = 0; i < N; ++i)
            expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
        return fail_at(v.at,
                       fmt::format("unknown variant `{}`, expected one of {}", v.text, expected));
    }

    core::Result<HotkeySettings> binding(const Value& v) const {
        // The field defaults, not the default binding: modifiers and key must be given.
        HotkeySettings h;
        static constexpr std::array<std::string_view, 9> fields{
            "enabled",       "keyboard_enabled", "modifiers",
            "key",           "trigger_mode",     "input_kind",
            "mouse_enabled", "mouse_button",     "mouse_click_mode"};
        auto seen = members(v, "struct HotkeySettings", fields, [&](size_t i, const Value& f) {
            switch (i) {
                case 0:
                    return assign(h.enabled, flag(f));
                case 1:
                    return assign(h.keyboard_enabled, flag(f));
                case 2:
                    return assign(h.modifiers, strings(f));
                case 3:
                    return assign(h.key, string(f));
                case 4:
                    return assign(h.trigger_mode, variant<HotkeyTriggerMode>(f, TRIGGER_MODES));
                case 5:
                    return assign(h.input_kind, variant<HotkeyInputKind>(f, INPUT_KINDS));
                case 6:
                    return assign(h.mouse_enabled, flag(f));
                case 7:
                    return assign(h.mouse_button, optional_button(f));
                default:
                    return assign(h.mouse_click_mode, variant<MouseClickMode>(f, CLICK_MODES));
            }
        });
        if (!seen)
            return core::failed(seen);
        // Bits 2 and 3 are the positions of "modifiers" and "key" in `fields` and must move with
        // them. Only presence counts, so an empty list or an empty string passes. The error points
        // at the end of the object, as there is no value to point at; if both are missing,
        // `modifiers` is the one reported.
        if (!(*seen)[2])
            return fail_at(v.end, "missing field `modifiers`");
        if (!(*seen)[3])
            return fail_at(v.end, "missing field `key`");
        return h;
    }

    // Unlike the writer, which puts null for `api_key`, this takes over a key found in the file,
    // so the caller can still receive one from there. The section itself may be left out, but null
    // in its place is a type error because members() requires an object.
    core::Status llm(const Value& v, LlmSettings& s) const {
        static constexpr std::array<std::string_view, 5> fields{"api_key", "model", "enable_polish",
                                                                "polish_mode", "backend_url"};
        auto seen = members(v, "struct LlmSettings", fields, [&](size_t i, const Value& f) {
            switch (i) {
                case 0:
                    return assign(s.api_key, optional_string(f));
                case 1:
                    return assign(s.model, optional_string(f));
                case 2:
                    return assign(s.enable_polish, optional_flag(f));
                case 3:
                    return assign(s.polish_mode, optional_string(f));
                default:
                    return assign(s.backend_url, optional_string(f));
            }
        });
        if (!seen)
            return core::failed(seen);
        return {};
    }

    // With two fields, index 0 is tested and the other branch stands for index 1; a third name in
    // the table would need a branch of its own. A field set to null and a missing one both end up
    // as an empty optional.
    core::Status audio(const Value& v, AudioSettings& s) const {
        static constexpr std::array<std::string_view, 2> fields{
            "input_device", "auto_mute_output_during_recording"};
        auto seen = members(v, "struct AudioSettings", fields, [&](size_t i, const Value& f) {
            if (i == 0)
                return assign(s.input_device, optional_string(f));
            return assign(s.auto_mute_output_during_recording, optional_flag(f));
        });
        if (!seen)
            return core::failed(seen);
        return {};
    }

    // Works like audio(): the branch order follows the table, and null leaves the field empty so
    // that the code using it can choose the default.
    core::Status appearance(const Value& v, AppearanceSettings& s) const {
        static constexpr std::array<std::string_view, 2> fields{"hide_dock_icon", "theme_name"};
        auto seen = members(v, "struct AppearanceSettings", fields, [&](size_t i, const Value& f) {
            if (i == 0)
                return assign(s.hide_dock_icon, optional_flag(f));
            return assign(s.theme_name, optional_string(f));
        });
        if (!seen)
            return core::failed(seen);
        return {};
    }
};

}  // namespace

core::Result<std::string> to_json(const AppSettings& settings) {
    Writer writer;
    std::string out = writer.document(settings);
    // Must come after document(), which is what sets the flag. The finished text is discarded on
    // failure, so a caller cannot write out a damaged file by mistake.
    if (writer.failed())
        return core::fail("a text of the settings is not valid UTF-8");
    return out;
}

// Syntax errors come back from the parser before a Reader exists; the Reader then reports wrong
// types, repeated keys and missing fields. The returned settings own their strings, so `text` need
// not outlive the call.
core::Result<AppSettings> from_json(std::string_view text) {
    auto root = json::parse(text);
    if (!root)
        return core::failed(root);
    return Reader(text).document(*root);
}

}  // namespace sonvik::settings

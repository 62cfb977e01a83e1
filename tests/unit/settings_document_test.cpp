/*
 * Checks the settings document's conversion to JSON text and back. Writing is held to an exact
 * layout and must leave out the API key; reading must restore what was written. The reader is
 * lenient about absent and unknown keys but strict about types, ranges, duplicates of known keys
 * and JSON syntax, and its errors carry a position. Most cases are tables of input and expected
 * result, so a new rule usually needs just a new row.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/document.h"
#include "settings/json.h"

using namespace sonvik::settings;

namespace {

// Compared byte for byte, so key order, the two-space indent and the missing final newline all
// matter. Unset optional values are written as null, not left out.
constexpr const char* DEFAULT_TEXT = R"({
  "onboarded": false,
  "hotkey": {
    "enabled": true,
    "keyboard_enabled": true,
    "modifiers": [
      "shift",
      "alt"
    ],
    "key": "r",
    "trigger_mode": "toggle",
    "input_kind": "keyboard",
    "mouse_enabled": false,
    "mouse_button": null,
    "mouse_click_mode": "single"
  },
  "hold_hotkey": null,
  "llm": {
    "api_key": null,
    "model": null,
    "enable_polish": null,
    "polish_mode": null,
    "backend_url": null
  },
  "audio": {
    "input_device": null,
    "auto_mute_output_during_recording": null
  },
  "appearance": {
    "hide_dock_icon": null,
    "theme_name": null
  },
  "autostart": {
    "enabled": null
  },
  "updater": {
    "auto_check": null
  }
})";

// Every field away from its default, with texts that need escaping or are not ASCII.
AppSettings full_document() {
    // The API key stays unset here, which lets the same document serve as the expected result
    // after a write that drops the key.
    AppSettings s;
    s.onboarded = true;
    s.hotkey.enabled = false;
    s.hotkey.keyboard_enabled = false;
    s.hotkey.modifiers = {};
    s.hotkey.key = std::string("F13");
    s.hotkey.mouse_enabled = true;
    // The largest value a button can hold; the reader refuses 256.
    s.hotkey.mouse_button = 255;
    s.hotkey.mouse_click_mode = MouseClickMode::Double;
    HotkeySettings hold;
    hold.modifiers = {"cmd", "ctrl"};
    hold.key = std::string("space");
    // Zero is a real button number and must not be confused with an unset one, which is null.
    hold.mouse_button = 0;
    s.hold_hotkey = hold;
    s.llm.model = std::string("gemini-\"pro\"");
    s.llm.enable_polish = false;
    s.llm.polish_mode = std::string("custom");
    // An empty string must survive as such and not turn into null.
    s.llm.backend_url = std::string("");
    // JSON demands escapes for the quote, the backslash and characters below 0x20. The byte 0x7f
    // and the non-ASCII text are written as they are.
    s.audio.input_device = std::string("麦克风 (USB) \\ 1\n\t\x01\x7f 🎤");
    s.audio.auto_mute_output_during_recording = true;
    s.appearance.hide_dock_icon = false;
    s.appearance.theme_name = std::string("  Sonvik Dark ");
    s.autostart.enabled = false;
    s.updater.auto_check = true;
    return s;
}

}  // namespace

// If a default or a field changes, the expected text has to change with it.
TEST(SettingsDocument, DefaultDocumentIsWrittenExactly) {
    auto text = to_json(AppSettings{});
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text, DEFAULT_TEXT);
}

// The key is added to this copy only, so the comparison with a fresh full_document() further down
// proves that it was the single loss.
TEST(SettingsDocument, WriteThenReadKeepsEveryFieldButTheKey) {
    AppSettings doc = full_document();
    doc.llm.api_key = std::string("secret-key");
    auto text = to_json(doc);
    ASSERT_TRUE(text) << text.error().chain();

    // Searching the whole text catches the key wherever it might be written; the next check wants
    // its field to remain, as null.
    EXPECT_EQ(text->find("secret-key"), std::string::npos);
    EXPECT_NE(text->find(R"("api_key": null)"), std::string::npos);
    EXPECT_NE(text->find(R"("modifiers": [],)"), std::string::npos);
    // An empty list stays on one line, while a filled one puts each element on its own line, one
    // level deeper than its key.
    EXPECT_NE(text->find("    \"modifiers\": [\n      \"cmd\",\n      \"ctrl\"\n    ],"),
              std::string::npos);
    // The raw part holds JSON escapes as they appear in the text. The literal is split because
    // 0x7f must be the byte itself, which a raw literal cannot spell as an escape.
    EXPECT_NE(text->find(R"("input_device": "麦克风 (USB) \\ 1\n\t\u0001)"
                         "\x7f 🎤\""),
              std::string::npos);
    EXPECT_NE(text->find(R"("model": "gemini-\"pro\"")"), std::string::npos);
    EXPECT_NE(text->find(R"("mouse_button": 255)"), std::string::npos);
    EXPECT_NE(text->find(R"("mouse_click_mode": "double")"), std::string::npos);

    auto back = from_json(*text);
    ASSERT_TRUE(back) << back.error().chain();
    AppSettings expected = full_document();
    EXPECT_EQ(*back, expected);
    // Reading gives an unset key, not an empty string.
    EXPECT_FALSE(back->llm.api_key);
    // And the written form is stable.
    EXPECT_EQ(*to_json(*back), *text);
}

// The byte 0xff cannot occur in UTF-8. Writing fails as a whole instead of replacing or dropping
// the byte.
TEST(SettingsDocument, TextThatIsNotUtf8IsNotWritten) {
    AppSettings doc;
    doc.audio.input_device = std::string("bad \xff byte");
    EXPECT_FALSE(to_json(doc));
}

TEST(SettingsDocument, ReaderFillsAbsentKeysAndSkipsUnknownOnes) {
    // Modifiers and key are the two fields a hotkey object must have; the others keep the defaults
    // of HotkeySettings when absent.
    HotkeySettings plain;
    plain.modifiers = {"ctrl"};
    plain.key = std::string("d");

    struct Case {
        const char* text;
        AppSettings expected;
    };
    AppSettings with_plain_hotkey;
    with_plain_hotkey.hotkey = plain;
    AppSettings with_hold;
    with_hold.hold_hotkey = plain;
    // Reading is not the mirror of writing here: a key found in the text is accepted, though
    // to_json never puts one there.
    AppSettings with_key;
    with_key.llm.api_key = std::string("k");
    // Expected for the input -0, which passes as the integer zero where -1 is refused.
    AppSettings with_button_zero;
    with_button_zero.hotkey = plain;
    with_button_zero.hotkey.mouse_button = 0;
    AppSettings with_device;
    with_device.audio.input_device = std::string("é");

    // Unknown keys are skipped at any depth along with their values. The "onboarded": 1 nested in
    // "extra" is therefore no type error, although at the top level it would be.
    const std::vector<Case> cases = {
        {"{}", AppSettings{}},
        {" \r\n\t{ } \n", AppSettings{}},
        {R"({"hotkey": {"modifiers": ["ctrl"], "key": "d"}})", with_plain_hotkey},
        {R"({"hold_hotkey": null, "llm": {"api_key": null}, "audio": {}})", AppSettings{}},
        {R"({"hold_hotkey": {"modifiers": ["ctrl"], "key": "d", "mouse_button": null}})",
         with_hold},
        {R"({"llm": {"api_key": "k"}})", with_key},
        {R"({"hotkey": {"modifiers": ["ctrl"], "key": "d", "mouse_button": -0}})",
         with_button_zero},
        {R"({"audio": {"input_device": "\u00e9"}})", with_device},
        {R"({"extra": {"deep": [1, 2.5e3, null, true, {"onboarded": 1}]},
             "hotkey": {"modifiers": ["ctrl"], "key": "d", "future": "x"},
             "llm": {"temperature": 0.3}, "updater": {"channel": "beta"},
             "extra": "duplicates of unknown keys are not checked"})",
         with_plain_hotkey},
    };
    for (const auto& c : cases) {
        auto doc = from_json(c.text);
        ASSERT_TRUE(doc) << c.text << ": " << doc.error().chain();
        EXPECT_EQ(*doc, c.expected) << c.text;
    }
}

// Skipping an unknown key does not excuse its value from being valid JSON: 01, 1. and 200 nested
// brackets under "x" are all refused.
TEST(SettingsDocument, ReaderRefusesMismatchesWithPosition) {
    // Supplies both required hotkey fields, so that each row built on it fails for the field it
    // appends and not for a missing one.
    const std::string binding = R"("modifiers": [], "key": "r")";
    struct Case {
        std::string text;
        std::string error;  // the whole error text, or a fragment when `whole` is false
        bool whole = false;
    };
    const std::vector<Case> cases = {
        {R"({"llm": null})", "invalid type: null, expected struct LlmSettings at line 1 column 12",
         true},
        {R"({"hold_hotkey": {"modifiers": []}})", "missing field `key` at line 1 column 33", true},
        {R"({"hotkey": {"key": "r"}})", "missing field `modifiers`"},
        {"{\"hotkey\": {" + binding + R"(, "mouse_click_mode": "Double"}})",
         "unknown variant `Double`, expected one of `single`, `double`"},
        {"{\"hotkey\": {" + binding + R"(, "trigger_mode": "HOLD"}})",
         "unknown variant `HOLD`, expected one of `toggle`, `hold`"},
        {"{\"hotkey\": {" + binding + R"(, "input_kind": 1}})",
         "invalid type: integer `1`, expected variant identifier"},
        {"{\"hotkey\": {" + binding + R"(, "mouse_button": 256}})",
         "invalid value: integer `256`, expected u8"},
        {"{\"hotkey\": {" + binding + R"(, "mouse_button": -1}})",
         "invalid value: integer `-1`, expected u8"},
        {"{\"hotkey\": {" + binding + R"(, "mouse_button": 3.0}})",
         "invalid type: floating point `3.0`, expected u8"},
        {"{\"hotkey\": {" + binding + R"(, "mouse_button": "3"}})",
         "invalid type: string \"3\", expected u8"},
        {"{\"hotkey\": {" + binding + R"(, "enabled": null}})",
         "invalid type: null, expected a boolean"},
        {"{\"hotkey\": {" + binding + R"(, "key": "x"}})", "duplicate field `key`"},
        {R"({"hotkey": {"modifiers": ["shift", 1], "key": "r"}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"hotkey": {"modifiers": null, "key": "r"}})",
         "invalid type: null, expected a sequence"},
        {R"({"hotkey": null})", "invalid type: null, expected struct HotkeySettings"},
        {R"({"hold_hotkey": "none"})",
         "invalid type: string \"none\", expected struct HotkeySettings"},
        {R"({"onboarded": null})", "invalid type: null, expected a boolean"},
        {R"({"onboarded": true, "on\u0062oarded": false})",
         "duplicate field `onboarded` at line 1 column 36", true},
        {R"({"audio": []})", "invalid type: sequence, expected struct AudioSettings"},
        {R"({"appearance": "x"})",
         "invalid type: string \"x\", expected struct AppearanceSettings"},
        {R"({"autostart": 1})", "invalid type: integer `1`, expected struct AutostartSettings"},
        {R"({"updater": {"auto_check": "yes"}})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"llm": {"model": 5}})", "invalid type: integer `5`, expected a string"},
        {R"({"llm": {"enable_polish": true, "enable_polish": null}})",
         "duplicate field `enable_polish`"},
        {"[]", "invalid type: sequence, expected struct AppSettings"},
        {"null", "invalid type: null, expected struct AppSettings"},
        {"{} x", "trailing characters at line 1 column 4", true},
        {"{}{}", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"{\"onboarded\": true", "EOF while parsing an object"},
        {R"({"onboarded": true,})", "trailing comma"},
        {R"({"onboarded" true})", "expected `:`"},
        {R"({onboarded: true})", "key must be a string"},
        {R"({"onboarded": tru})", "expected ident"},
        {R"({"llm": {"model": "a)"
         "\x01"
         R"("}})",
         "control character"},
        {R"({"llm": {"model": "\x"}})", "invalid escape"},
        {R"({"llm": {"model": "\ud800"}})", "lone leading surrogate in hex escape"},
        {R"({"x": 01})", "expected `,` or `}`"},
        {R"({"x": 1.})", "invalid number"},
        {R"({"x": )" + std::string(200, '[') + std::string(200, ']') + "}",
         "recursion limit exceeded"},
        // Lines and columns: columns count characters, not bytes.
        {"{\n  \"hotkey\": {\n    \"modifiers\": [],\n    \"key\": \"r\",\n"
         "    \"mouse_button\": 300\n  }\n}",
         "invalid value: integer `300`, expected u8 at line 5 column 23", true},
        {R"({"audio": {"input_device": "麦克风", "auto_mute_output_during_recording": 1}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 72", true},
    };
    for (const auto& c : cases) {
        auto doc = from_json(c.text);
        ASSERT_FALSE(doc) << c.text;
        // Whole rows fix the position as well; the others match just the message, so their columns
        // are left open.
        if (c.whole)
            EXPECT_EQ(doc.error().chain(), c.error) << c.text;
        else
            EXPECT_NE(doc.error().chain().find(c.error), std::string::npos)
                << c.text << " gave: " << doc.error().chain();
        // Applies to fragment rows too: whatever the numbers, an error without a position fails,
        // even for empty input.
        EXPECT_NE(doc.error().chain().find(" at line "), std::string::npos) << c.text;
    }
}

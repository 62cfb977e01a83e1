/*
 * Checks how normalize_hotkey_settings() turns the legacy trigger_mode and input_kind fields into
 * separate toggle and hold bindings. make() builds a full HotkeySettings from the few fields that
 * vary, and parts() cuts a result back to those fields for comparison with the table. The function
 * takes settings and returns new ones, so no files or key store are involved.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"

using namespace sonvik::settings;

namespace {

// The fields that normalising may change, plus the mouse button they depend on. The defaults
// describe a plain keyboard binding, which is what {} means for a Binding in the table below.
struct Binding {
    bool enabled = true;
    bool keyboard_enabled = true;
    bool mouse_enabled = false;
    std::optional<uint8_t> button;

    bool operator==(const Binding&) const = default;
};

// Modifiers, key and click mode are the same for each case, so the test can tell whether they are
// carried over into a newly made hold binding.
HotkeySettings make(const Binding& b, HotkeyTriggerMode mode, HotkeyInputKind kind) {
    HotkeySettings h;
    h.modifiers = {"ctrl", "shift"};
    h.key = std::string("k");
    h.enabled = b.enabled;
    h.keyboard_enabled = b.keyboard_enabled;
    h.mouse_enabled = b.mouse_enabled;
    h.mouse_button = b.button;
    h.mouse_click_mode = MouseClickMode::Double;
    h.trigger_mode = mode;
    h.input_kind = kind;
    return h;
}

Binding parts(const HotkeySettings& h) {
    return {h.enabled, h.keyboard_enabled, h.mouse_enabled, h.mouse_button};
}

}  // namespace

// Mouse kind is converted only while the keyboard part is on and the mouse part off: the keyboard
// goes off, and the mouse goes on if the binding is enabled and has a button. Hold mode without a
// hold binding then copies the result, switches the copy's enabled and keyboard flags on, and
// disables the original. So {true, true, false, 3} with Hold and Mouse becomes {false, false,
// true, 3} plus a hold binding {true, true, true, 3}.
TEST(SettingsNormalize, LegacyFieldsBecomeTwoBindings) {
    using M = HotkeyTriggerMode;
    using K = HotkeyInputKind;
    struct Case {
        const char* name;
        Binding hotkey;
        M mode;
        K kind;
        std::optional<Binding> hold;  // an existing hold binding, as toggle/keyboard
        Binding want_hotkey;
        std::optional<Binding> want_hold;
    };
    // For the two optional columns {} means no hold binding at all, not a default one; those rows
    // that expect one spell out Binding{...}.
    const std::vector<Case> cases = {
        {"plain toggle binding stays", {}, M::Toggle, K::Keyboard, {}, {}, {}},
        {"hold with mouse button",
         {true, true, false, 3},
         M::Hold,
         K::Mouse,
         {},
         {false, false, true, 3},
         Binding{true, true, true, 3}},
        {"toggle mouse without button triggers nothing",
         {},
         M::Toggle,
         K::Mouse,
         {},
         {true, false, false, {}},
         {}},
        {"hold mouse without button",
         {},
         M::Hold,
         K::Mouse,
         {},
         {false, false, false, {}},
         Binding{true, true, false, {}}},
        {"hold keyboard",
         {},
         M::Hold,
         K::Keyboard,
         {},
         {false, true, false, {}},
         Binding{true, true, false, {}}},
        {"hold on a disabled binding still enables the new hold binding",
         {false, false, false, 4},
         M::Hold,
         K::Keyboard,
         {},
         {false, false, false, 4},
         Binding{true, true, false, 4}},
        {"mouse kind on a disabled binding gives no mouse part",
         {false, true, false, 5},
         M::Toggle,
         K::Mouse,
         {},
         {false, false, false, 5},
         {}},
        {"mouse kind with keyboard already off changes nothing",
         {true, false, false, 5},
         M::Toggle,
         K::Mouse,
         {},
         {true, false, false, 5},
         {}},
        {"mouse kind with mouse already on changes nothing",
         {true, true, true, 5},
         M::Toggle,
         K::Mouse,
         {},
         {true, true, true, 5},
         {}},
        {"hold while a hold binding exists only resets the mode",
         {},
         M::Hold,
         K::Keyboard,
         Binding{true, true, false, {}},
         {true, true, false, {}},
         Binding{true, true, false, {}}},
    };
    for (const auto& c : cases) {
        AppSettings s;
        s.hotkey = make(c.hotkey, c.mode, c.kind);
        if (c.hold)
            s.hold_hotkey = make(*c.hold, M::Toggle, K::Keyboard);

        AppSettings out = normalize_hotkey_settings(s);
        EXPECT_EQ(parts(out.hotkey), c.want_hotkey) << c.name;
        // Stops the test on a mismatch, since the hold binding is dereferenced further down.
        ASSERT_EQ(out.hold_hotkey.has_value(), c.want_hold.has_value()) << c.name;
        // The second pointer is null when there is no hold binding.
        for (const HotkeySettings* h :
             {&out.hotkey, out.hold_hotkey ? &*out.hold_hotkey : nullptr}) {
            if (!h)
                continue;
            EXPECT_EQ(h->trigger_mode, M::Toggle) << c.name;
            EXPECT_EQ(h->input_kind, K::Keyboard) << c.name;
            EXPECT_EQ(h->modifiers, (std::vector<std::string>{"ctrl", "shift"})) << c.name;
            EXPECT_EQ(h->key, "k") << c.name;
            EXPECT_EQ(h->mouse_click_mode, MouseClickMode::Double) << c.name;
        }
        if (c.want_hold) {
            EXPECT_EQ(parts(*out.hold_hotkey), *c.want_hold) << c.name;
        }

        // Normalising must be repeatable: its output carries Toggle and Keyboard, so nothing is
        // left to convert and a disabled original stays as it is.
        EXPECT_EQ(normalize_hotkey_settings(out), out) << c.name << " (second pass)";
    }
}

TEST(SettingsNormalize, HoldBindingsOwnLegacyFieldsAreMigrated) {
    AppSettings s;
    // Mouse kind applies here as it does to the main binding: {true, true, false, 9} gives {true,
    // false, true, 9}. Hold mode is merely reset, as this already is the hold binding.
    s.hold_hotkey = make({true, true, false, 9}, HotkeyTriggerMode::Hold, HotkeyInputKind::Mouse);
    AppSettings out = normalize_hotkey_settings(s);
    EXPECT_EQ(parts(*out.hold_hotkey), (Binding{true, false, true, 9}));
    EXPECT_EQ(out.hold_hotkey->trigger_mode, HotkeyTriggerMode::Toggle);
    EXPECT_EQ(out.hold_hotkey->input_kind, HotkeyInputKind::Keyboard);
    // The main binding was not in Hold mode itself, so it must not be switched off.
    EXPECT_TRUE(out.hotkey.enabled);
}

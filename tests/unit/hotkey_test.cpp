/*
 * Checks hotkeys from names up to events: key and modifier names become fixed numbers and X
 * keycodes, bindings are normalised and compared with each other, and a manager registers them
 * with a fake service. The manager tests share one fixture, which keeps the fake so that a test
 * can order refusals, read the recorded calls and send notifications. A keyboard registration is
 * known by one id, modifier bits << 16 | key number; the same id comes back in a notification and
 * selects the action of the event. Mouse buttons bypass the service and live in a state object of
 * the manager.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hotkey/bindings.h"
#include "hotkey/key_positions.h"
#include "hotkey/manager.h"
#include "support/fake_hotkey_service.h"
#include "support/log_capture.h"

using namespace sonvik;
using hotkey::HotkeyAction;
using hotkey::HotkeyEvent;
using settings::HotkeySettings;
using settings::MouseClickMode;
using test::FakeHotkeyService;
using test::SHIFT_ALT_R;

namespace {

// An upper limit for events that arrive through the forwarder. A passing test goes on as soon as
// its event is there, so a generous value costs time just when something fails.
constexpr auto WAIT = std::chrono::seconds(5);

// Sets the two keyboard fields and leaves the rest at their defaults. The tests rely on those
// defaults having the binding and its keyboard part switched on, since they register the result as
// it is.
HotkeySettings keys(std::vector<std::string> modifiers, std::string key) {
    HotkeySettings binding;
    binding.modifiers = std::move(modifiers);
    binding.key = std::move(key);
    return binding;
}

// Adds the mouse part to a copy of the given keyboard binding. One binding can thus carry both
// parts, which the tests need to show when one part is registered without the other.
HotkeySettings side_button(uint8_t button, MouseClickMode mode, HotkeySettings binding = {}) {
    binding.mouse_enabled = true;
    binding.mouse_button = button;
    binding.mouse_click_mode = mode;
    return binding;
}

}  // namespace

// Digits, letters and function keys each form a run: "9" is 5 + 9 = 14, "z" is 19 + 25 = 44 and
// "F12" is 160 + 11 = 171. Case is ignored, but spaces are not trimmed and "f01" is no spelling of
// f1.
TEST(HotkeyKeys, KeyNamesMapToFixedNumbers) {
    struct Case {
        std::string text;
        std::optional<uint8_t> number;
    };
    const std::vector<Case> cases = {
        {"0", 5},         {"9", 14},      {"a", 19},    {"R", 36},         {"z", 44},
        {"f1", 160},      {"F9", 168},    {"f10", 169}, {"F12", 171},      {"space", 62},
        {"Enter", 57},    {"return", 57}, {"esc", 114}, {"ESCAPE", 114},   {"Tab", 63},
        {"f13", {}},      {"f0", {}},     {"f01", {}},  {"-", {}},         {" r", {}},
        {"r ", {}},       {"", {}},       {"ab", {}},   {"backspace", {}}, {"left", {}},
        {"\xC3\x84", {}},  // "Ä": one character, but no key of ours
    };
    for (const Case& c : cases)
        EXPECT_EQ(hotkey::parse_key_code(c.text), c.number) << c.text;
}

// The codes follow the place of a key on the board and not its number in our own table, so both
// directions need a lookup. The last refused value, 0x10000 + 27, would pass for "r" if it were
// cut down to 16 bits.
TEST(HotkeyKeys, KeyPlacesAreEvdevCodesPlusEight) {
    // X keycodes of a US evdev keyboard, as xev shows them.
    struct Case {
        std::string name;
        uint8_t keycode;
    };
    // Rows are chosen at the ends of the runs: "0" comes after "9" and not before "1", letters run
    // along each row from q, a and z, and the function keys jump from 76 for f10 to 95 for f11.
    const std::vector<Case> cases = {
        {"escape", 9}, {"1", 10},     {"0", 19},   {"tab", 23}, {"q", 24},   {"r", 27},
        {"p", 33},     {"enter", 36}, {"a", 38},   {"l", 46},   {"z", 52},   {"m", 58},
        {"space", 65}, {"f1", 67},    {"f10", 76}, {"f11", 95}, {"f12", 96},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hotkey::x11_keycode_for_key(*hotkey::parse_key_code(c.name)), c.keycode)
            << c.name;
        // Where a key has two spellings, the way back gives one of them: "escape" and not "esc",
        // "enter" and not "return".
        EXPECT_EQ(hotkey::key_name_for_x11_keycode(c.keycode), c.name);
    }

    // What a recording stores reads back as the same place, for every bindable key.
    int bindable = 0;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int number = 0; number < 256; ++number) {
        auto keycode = hotkey::x11_keycode_for_key(static_cast<uint8_t>(number));
        // key_name answers "Key#" and the number for a key it has no name for. A key must have
        // both a name and a keycode or neither, or a recording could store something that cannot
        // be read back.
        EXPECT_EQ(keycode.has_value(),
                  hotkey::key_name(static_cast<uint8_t>(number)) != "Key#" + std::to_string(number))
            << number;
        if (!keycode)
            continue;
        ++bindable;
        auto name = hotkey::key_name_for_x11_keycode(*keycode);
        ASSERT_TRUE(name) << number;
        EXPECT_EQ(hotkey::parse_key_code(*name), number) << *name;
    }
    // Guards the loop above, which would also pass if both tables had lost the same key.
    EXPECT_EQ(bindable, 52);  // 10 digits, 26 letters, 12 function keys and 4 more

    // Keys that cannot be bound: minus, backspace, shift, an arrow, out of range.
    for (uint32_t keycode : {0u, 8u, 20u, 22u, 50u, 113u, 255u, 256u, 0x10000u + 27u})
        EXPECT_EQ(hotkey::key_name_for_x11_keycode(keycode), std::nullopt) << keycode;
}

// Each bit stands alone, so a combination is the OR of its names: alt 0x1 | shift 0x200 = 0x201.
// Several names may share a bit, and an unknown name gives no value instead of zero.
TEST(HotkeyKeys, ModifierNamesMapToFixedBits) {
    struct Case {
        std::string text;
        std::optional<uint32_t> bit;
    };
    const std::vector<Case> cases = {
        {"alt", 0x1},    {"Option", 0x1},     {"ctrl", 0x8},    {"CONTROL", 0x8},  {"shift", 0x200},
        {"cmd", 0x2000}, {"Command", 0x2000}, {"meta", 0x2000}, {"super", 0x2000}, {"win", {}},
        {"fn", {}},      {"alt ", {}},        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hotkey::parse_modifier(c.text), c.bit) << c.text;
}

// The canonical form is what two bindings are compared by. {"Shift", "ALT", "shift"} is lowered,
// sorted and stripped of repeats to {"alt", "shift"}, so order and case cannot hide a clash.
TEST(HotkeyKeys, CanonicalFormLowersSortsAndDedupesButKeepsNames) {
    auto canonical = hotkey::canonical_keyboard_binding(keys({"Shift", "ALT", "shift"}, "R "));
    ASSERT_TRUE(canonical);
    EXPECT_EQ(canonical->first, (std::vector<std::string>{"alt", "shift"}));
    EXPECT_EQ(canonical->second, "r ");  // white space stays; only emptiness is judged trimmed

    // Aliases are not mapped to their common bit here, which is why validation below accepts
    // option+r beside alt+r.
    EXPECT_EQ(hotkey::canonical_keyboard_binding(keys({"option"}, "r"))->first,
              std::vector<std::string>{"option"});

    HotkeySettings disabled = keys({"shift"}, "r");
    disabled.enabled = false;
    HotkeySettings keyboard_off = keys({"shift"}, "r");
    keyboard_off.keyboard_enabled = false;
    // A blank key, an empty modifier list and either switch turned off all yield no value, so such
    // a binding has nothing to be compared with.
    for (const HotkeySettings& absent : {keys({"shift"}, "   "), keys({"shift"}, "\xE3\x80\x80"),
                                         keys({}, "r"), disabled, keyboard_off})
        EXPECT_FALSE(hotkey::canonical_keyboard_binding(absent)) << absent.key;
}

TEST(HotkeyKeys, ValidationRefusesSharedCombinationOrSameButtonAndMode) {
    const std::string same_keys = "按一下开始/结束 和 按住录音 不能使用同一个键盘快捷键";
    const std::string same_button = "按一下开始/结束 和 按住录音 不能使用同一个鼠标侧键";
    HotkeySettings disabled_hold = keys({"alt", "shift"}, "r");
    disabled_hold.enabled = false;
    // Uses the button and mode of the hold binding it is paired with, so the enabled flag alone
    // separates this row from the refused one.
    HotkeySettings disabled_toggle = side_button(4, MouseClickMode::Single, keys({"ctrl"}, "a"));
    disabled_toggle.enabled = false;
    HotkeySettings mouse_off = side_button(4, MouseClickMode::Single, keys({"ctrl"}, "b"));
    mouse_off.mouse_enabled = false;

    struct Case {
        std::string name;
        HotkeySettings toggle;
        std::optional<HotkeySettings> hold;
        std::string error;  // empty: valid
    };
    // The mouse rows use ctrl+a against ctrl+b so that the keyboard check, which comes first,
    // stays quiet. The last row clashes in both parts and must report the keyboard.
    const std::vector<Case> cases = {
        {"same combination, other case and order", keys({"shift", "alt"}, "r"),
         keys({"alt", "shift"}, "R"), same_keys},
        {"duplicate names collapse", keys({"shift", "shift", "alt"}, "r"),
         keys({"alt", "shift"}, "r"), same_keys},
        {"alias names differ", keys({"option"}, "r"), keys({"alt"}, "r"), ""},
        {"no hold binding", keys({"shift", "alt"}, "r"), std::nullopt, ""},
        {"disabled hold is never compared", keys({"shift", "alt"}, "r"), disabled_hold, ""},
        {"same button and mode", side_button(4, MouseClickMode::Single, keys({"ctrl"}, "a")),
         side_button(4, MouseClickMode::Single, keys({"ctrl"}, "b")), same_button},
        {"same button, other mode", side_button(4, MouseClickMode::Single, keys({"ctrl"}, "a")),
         side_button(4, MouseClickMode::Double, keys({"ctrl"}, "b")), ""},
        {"other button", side_button(4, MouseClickMode::Single, keys({"ctrl"}, "a")),
         side_button(5, MouseClickMode::Single, keys({"ctrl"}, "b")), ""},
        {"disabled toggle's button does not count", disabled_toggle,
         side_button(4, MouseClickMode::Single, keys({"ctrl"}, "b")), ""},
        {"hold's button off", side_button(4, MouseClickMode::Single, keys({"ctrl"}, "a")),
         mouse_off, ""},
        {"keyboard is judged first", side_button(4, MouseClickMode::Single, keys({"ctrl"}, "a")),
         side_button(4, MouseClickMode::Single, keys({"ctrl"}, "a")), same_keys},
    };
    for (const Case& c : cases) {
        settings::AppSettings document;
        document.hotkey = c.toggle;
        document.hold_hotkey = c.hold;
        core::Status result = hotkey::validate_bindings(document);
        if (c.error.empty())
            EXPECT_TRUE(result) << c.name << ": " << result.error().top();
        else
            EXPECT_EQ(result ? std::string("valid") : result.error().top(), c.error) << c.name;
    }
}

class HotkeyManagerTest : public testing::Test {
protected:
    void SetUp() override {
        auto created =
            hotkey::HotkeyManager::create(std::shared_ptr<platform::HotkeyService>(service));
        ASSERT_TRUE(created) << created.error().top();
        manager = std::move(created->first);
        events = std::move(created->second);
    }

    // Returns a copy, so the checks hold no reference into the shared state. Indexing that copy
    // with a button that is not bound gives an empty binding and adds nothing to the manager.
    std::map<uint8_t, hotkey::MouseButtonBinding> mouse_bindings() {
        return manager->mouse_state()->with([](auto& state) { return state.bindings; });
    }

    std::shared_ptr<FakeHotkeyService> service = std::make_shared<FakeHotkeyService>();
    test::LogLines log{"sonvik::hotkey"};
    std::unique_ptr<hotkey::HotkeyManager> manager;
    // The receiving end of the manager's events, handed out by create together with the manager.
    core::Receiver<HotkeyEvent> events;
};

// Both spellings give (0x201 << 16) | 36 = 33620004. The log keeps the modifiers in the order they
// were written, so the two lines differ although the id is the same.
TEST_F(HotkeyManagerTest, SpellingsOfOneCombinationRegisterTheSameHotKey) {
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Toggle, keys({"Shift", "ALT"}, "R")));
    manager->unregister_all();
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Toggle, keys({"alt", "shift"}, "r")));

    using Reg = FakeHotkeyService::Registration;
    // Mind the field order: the service's record is modifiers, key, id, while the manager's record
    // below is modifiers, id, key.
    EXPECT_EQ(service->active(), (std::vector<Reg>{{0x201, 36, SHIFT_ALT_R}}));
    EXPECT_EQ(manager->registered(),
              (std::vector<hotkey::RegisteredHotkey>{{0x201, SHIFT_ALT_R, 36}}));
    EXPECT_TRUE(log.contains("INFO Hotkey registered: [Shift, Alt] + KeyR (id: 33620004)"));
    EXPECT_TRUE(log.contains("INFO Hotkey registered: [Alt, Shift] + KeyR (id: 33620004)"));
}

// A binding counts as complete if its modifier list has an entry, even an unknown one. With "win"
// dropped, win+shift+r becomes shift+r, and win+f10 becomes the bare f10, whose id is just its key
// number 169.
TEST_F(HotkeyManagerTest, UnknownModifierNamesAreDroppedSilently) {
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Toggle, keys({"win", "shift"}, "r")));
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Hold, keys({"win"}, "f10")));
    using Reg = FakeHotkeyService::Registration;
    EXPECT_EQ(service->active(), (std::vector<Reg>{{0x200, 36, 0x02000024}, {0, 169, 169}}));
}

// An incomplete keyboard part is no error: it is logged, the call succeeds and the mouse part goes
// ahead.
TEST_F(HotkeyManagerTest, IncompleteKeyboardPartIsSkippedButMousePartRegisters) {
    ASSERT_TRUE(manager->register_binding(
        HotkeyAction::Toggle, side_button(4, MouseClickMode::Single, keys({"shift"}, " \t "))));
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Hold,
                                          side_button(4, MouseClickMode::Double, keys({}, "r"))));

    EXPECT_TRUE(service->calls().empty());
    // One button can serve both actions because each click mode has its own slot, Single first and
    // Double second.
    EXPECT_EQ(mouse_bindings()[4],
              (hotkey::MouseButtonBinding{HotkeyAction::Toggle, HotkeyAction::Hold}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO 跳过注册 Toggle: 键盘快捷键尚未设置完整",
                               "INFO Mouse side button registered for Toggle: 4 (Single)",
                               "INFO 跳过注册 Hold: 键盘快捷键尚未设置完整",
                               "INFO Mouse side button registered for Hold: 4 (Double)",
                           }));
}

// The key is parsed before anything is registered, so a failure leaves neither a hotkey nor a
// mouse binding behind. " r" is not blank and is therefore refused, where a blank key would have
// been skipped.
TEST_F(HotkeyManagerTest, UnrecognisedKeyRegistersNothingOfTheBinding) {
    for (std::string key : {"f13", "-", " r"}) {
        auto result = manager->register_binding(
            HotkeyAction::Toggle, side_button(3, MouseClickMode::Single, keys({"shift"}, key)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().top(), "无法识别的按键: " + key);
    }
    EXPECT_TRUE(service->calls().empty());
    EXPECT_TRUE(manager->registered().empty());
    EXPECT_TRUE(mouse_bindings().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HotkeyManagerTest, DisabledPartsAreLeftOut) {
    HotkeySettings off = side_button(4, MouseClickMode::Single, keys({"shift"}, "r"));
    off.enabled = false;
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Toggle, off));
    HotkeySettings mouse_only = side_button(5, MouseClickMode::Single, keys({"shift"}, "f13"));
    mouse_only.keyboard_enabled = false;  // its unknown key is never looked at
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Hold, mouse_only));
    // The mouse part is on but no button was recorded yet. That is skipped with a log line, like
    // an incomplete keyboard part, and the call still succeeds.
    HotkeySettings uncaptured = keys({}, "");
    uncaptured.mouse_enabled = true;
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Hold, uncaptured));

    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(mouse_bindings(),
              (std::map<uint8_t, hotkey::MouseButtonBinding>{{5, {HotkeyAction::Hold, {}}}}));
    EXPECT_TRUE(log.contains("INFO 跳过注册 Hold: 鼠标侧键尚未捕获"));
}

// Toggle is registered before hold, and there is no rollback when hold fails. A caller that gets
// an error may therefore still have a working toggle hotkey.
TEST_F(HotkeyManagerTest, RefusalIsReturnedUnchangedAndEarlierRegistrationsStay) {
    settings::AppSettings document;  // toggle: the default Shift+Alt+R
    document.hold_hotkey = side_button(4, MouseClickMode::Single, keys({"ctrl"}, "space"));
    // Ctrl+Space: ctrl is 0x8 and space is 62, or 0x3E.
    service->refuse(0x0008003E, "该快捷键已被其他程序占用");

    core::Status result = hotkey::register_all_from_settings(*manager, document);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "该快捷键已被其他程序占用");
    EXPECT_EQ(manager->registered(),
              (std::vector<hotkey::RegisteredHotkey>{{0x201, SHIFT_ALT_R, 36}}));
    EXPECT_TRUE(mouse_bindings().empty());  // the refused binding's mouse part is skipped
}

// "backspace" has no key number, so toggle fails while its key is parsed. Hold would be valid on
// its own, but the first error ends the run before its turn.
TEST_F(HotkeyManagerTest, ToggleErrorLeavesHoldUntried) {
    settings::AppSettings document;
    document.hotkey = keys({"shift"}, "backspace");
    document.hold_hotkey = keys({"ctrl"}, "h");
    auto result = hotkey::register_all_from_settings(*manager, document);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top(), "无法识别的按键: backspace");
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(HotkeyManagerTest, ReRegistrationReleasesFirstAndInvalidSettingsChangeNothing) {
    settings::AppSettings document;
    document.hold_hotkey = keys({"ctrl"}, "h");
    ASSERT_TRUE(hotkey::register_all_from_settings(*manager, document));
    ASSERT_TRUE(hotkey::register_all_from_settings(*manager, document));
    // Ctrl+H: h is 19 + 7 = 26, or 0x1A.
    const std::string toggle = std::to_string(SHIFT_ALT_R), hold = std::to_string(0x0008001A);
    EXPECT_EQ(
        service->calls(),
        (std::vector<std::string>{"register " + toggle, "register " + hold, "unregister " + toggle,
                                  "unregister " + hold, "register " + toggle, "register " + hold}));

    // The toggle here is the default Shift+Alt+R, so the hold binding clashes with it. Validation
    // runs before the release of the old hotkeys; in the other order, bad settings would leave the
    // user with none.
    settings::AppSettings conflicting;
    conflicting.hold_hotkey = keys({"alt", "shift"}, "R");
    auto result = hotkey::register_all_from_settings(*manager, conflicting);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top(), "按一下开始/结束 和 按住录音 不能使用同一个键盘快捷键");
    EXPECT_EQ(service->calls().size(), 6u);
    EXPECT_EQ(manager->registered().size(), 2u);
}

TEST_F(HotkeyManagerTest, UnregisterAllForgetsEverythingEvenWhenTheSystemFails) {
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Toggle, keys({"shift", "alt"}, "r")));
    ASSERT_TRUE(manager->register_binding(
        HotkeyAction::Hold, side_button(4, MouseClickMode::Double, keys({"ctrl"}, "h"))));
    // Fills the state by hand, since no mouse events arrive in this test. Held buttons and counts
    // belong to the registrations and must go with them.
    manager->mouse_state()->with([](hotkey::MouseBindingState& state) {
        state.held_single[4] = HotkeyAction::Hold;
        state.passthrough_counts[4] = 2;
        state.capture_target = HotkeyAction::Toggle;
    });
    // The failure hits the first of two hotkeys, which shows that the loop logs it and still
    // releases the second, 524314 = 0x0008001A.
    service->fail_unregister(SHIFT_ALT_R, "grab lost");

    manager->unregister_all();

    EXPECT_TRUE(manager->registered().empty());
    EXPECT_TRUE(service->active().empty());
    EXPECT_TRUE(log.contains("WARN 注销热键失败 (id: 33620004): grab lost"));
    EXPECT_TRUE(log.contains("INFO 热键已注销 (id: 524314)"));
    manager->mouse_state()->with([](hotkey::MouseBindingState& state) {
        EXPECT_TRUE(state.bindings.empty());
        EXPECT_TRUE(state.held_single.empty());
        EXPECT_TRUE(state.passthrough_counts.empty());
        EXPECT_EQ(state.capture_target, HotkeyAction::Toggle);  // a capture survives
    });
}

// The second field of the event is the opposite of the flag given to notify: true arrives as
// false. Events keep the order of the notifications, not that of the registrations.
TEST_F(HotkeyManagerTest, NotificationsBecomeEventsOfTheOwningBinding) {
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Toggle, keys({"shift", "alt"}, "r")));
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Hold, keys({"ctrl"}, "h")));
    service->notify(0x0008001A, true);
    service->notify(0x0008001A, false);
    service->notify(SHIFT_ALT_R, true);
    EXPECT_EQ(events.recv_for(WAIT), (HotkeyEvent{HotkeyAction::Hold, false}));
    EXPECT_EQ(events.recv_for(WAIT), (HotkeyEvent{HotkeyAction::Hold, true}));
    EXPECT_EQ(events.recv_for(WAIT), (HotkeyEvent{HotkeyAction::Toggle, false}));
}

// A notification may still be queued when its hotkey is released. Hold uses another combination,
// so the old id belongs to no binding however late the forwarder looks it up.
TEST_F(HotkeyManagerTest, LateNotificationOfAReleasedHotKeyIsDropped) {
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Toggle, keys({"shift", "alt"}, "r")));
    manager->unregister_all();
    service->notify(SHIFT_ALT_R, true);
    ASSERT_TRUE(manager->register_binding(HotkeyAction::Hold, keys({"ctrl"}, "h")));
    service->notify(0x0008001A, true);
    // The forwarder handles notifications in order, so the first event shows the first
    // notification's fate.
    EXPECT_EQ(events.recv_for(WAIT), (HotkeyEvent{HotkeyAction::Hold, false}));
}

// The fixture's own reference keeps the fake alive after the manager is gone, so it can still be
// asked.
TEST_F(HotkeyManagerTest, DroppingTheManagerShutsTheServiceDown) {
    manager.reset();
    EXPECT_TRUE(service->is_shut_down());
}

// create takes either a service or the error of making one, and hands that error on. Comparing the
// whole chain shows that no context is added to it.
TEST(HotkeyManagerCreate, ServiceFailureIsTheCreationError) {
    auto created =
        hotkey::HotkeyManager::create(core::fail("无法连接 X 显示服务器 (DISPLAY 未设置)"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().chain(), "无法连接 X 显示服务器 (DISPLAY 未设置)");
}

/*
 * Exercises the X11 hot-key service against a private Xvfb server, with one client typing as the
 * user and a second one competing for the same key grabs. A collector thread moves what the
 * service reports into a channel, and the tests read that channel after sending keys. To show that
 * nothing more was reported, they type a marker combination and look at what came before it,
 * instead of waiting out a timeout. Two tests put the hot-key manager on top of the service and
 * read its events instead, the last of them under several keyboard layouts.
 */
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "hotkey/bindings.h"
#include "hotkey/key_positions.h"
#include "hotkey/manager.h"
#include "platform/linux/x11_hotkey_service.h"
#include "support/test_home.h"
#include "support/x_client.h"
#include "support/x_keymap.h"
#include "support/xvfb.h"

using namespace sonvik;
using platform::HotkeyNotification;
using test::XClient;

namespace {

// Upper limit for one notification or event. It is spent in full only when something expected is
// missing, so a generous value does not slow passing runs.
constexpr auto WAIT = std::chrono::seconds(5);

// Shift+Alt+R and Control+M in the service's numbering.
constexpr uint32_t SHIFT_ALT = 0x201;
constexpr uint8_t KEY_R = 36;
// The id passed along at registration and handed back in each notification. It packs the modifiers
// above the key: 0x201 << 16 is 0x02010000, plus 36 (0x24) gives 0x02010024. MARKER is built the
// same way from 0x8 and 31 (0x1F).
constexpr uint32_t SHIFT_ALT_R = 0x02010024;
constexpr uint32_t CONTROL = 0x8;
constexpr uint8_t KEY_M = 31;
constexpr uint32_t MARKER = 0x0008001F;

// In pressing order, modifiers first: the combination is only complete if they are already down
// when r goes down.
const std::vector<std::string> SHIFT_ALT_R_KEYS = {"Shift_L", "Alt_L", "r"};

}  // namespace

TEST(X11HotkeyServiceCreate, WithoutADisplayTheErrorSaysSo) {
    test::DisplayVariable restore;
    test::set_env("DISPLAY", nullptr);
    auto created = platform::linux_desktop::create_x11_hotkey_service();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().top(), "无法连接 X 显示服务器 (DISPLAY 未设置)");
}

class X11HotkeyServiceTest : public test::XvfbTest {
protected:
    // The base fixture may skip or fail, and its return does not stop this function, so the state
    // has to be checked before xvfb is used.
    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        other_program = XClient::open(xvfb->display());
        ASSERT_TRUE(other_program);
    }

    // The order matters. Shutting down makes next_notification() return empty, which ends the
    // collector's loop; joining before that would block forever. The clients go next, and the base
    // fixture is torn down last, after everything that was connected to its server.
    void TearDown() override {
        if (service)
            service->shutdown();
        if (collector.joinable())
            collector.join();
        service.reset();
        other_program.reset();
        XvfbTest::TearDown();
    }

    // Opens the service and collects its notifications for recv_for.
    void open_service() {
        auto created = platform::linux_desktop::create_x11_hotkey_service();
        ASSERT_TRUE(created) << created.error().top();
        service = *created;
        auto [tx, rx] = core::channel<HotkeyNotification>();
        notes = std::move(rx);
        // The thread holds its own reference to the service and owns the sending end, so the
        // channel closes once the loop is over and a reader then sees the end.
        collector = std::thread([service = service, tx = std::move(tx)] {
            while (auto note = service->next_notification())
                tx.send(*note);
        });
        // Registered for every test using this helper, since notifications_before_marker() depends
        // on it.
        ASSERT_TRUE(service->register_hotkey(CONTROL, KEY_M, MARKER));
    }

    void hold(const std::vector<std::string>& keys) {
        for (const std::string& key : keys)
            user->key_down(key);
    }
    void let_go(const std::vector<std::string>& keys) {
        for (auto key = keys.rbegin(); key != keys.rend(); ++key)
            user->key_up(*key);
    }
    void press_and_release(const std::vector<std::string>& keys) {
        hold(keys);
        let_go(keys);
    }

    // Taps Control+M and returns every notification that arrived before it. The server keeps
    // the order of input events, so once the marker is here everything typed earlier is too.
    std::vector<HotkeyNotification> notifications_before_marker() {
        press_and_release({"Control_L", "m"});
        std::vector<HotkeyNotification> seen;
        while (std::optional<HotkeyNotification> note = notes.recv_for(WAIT)) {
            if (note->id == MARKER) {
                // The marker's release is consumed too; left in the channel, it would show up as
                // the first notification of the next call.
                EXPECT_EQ(notes.recv_for(WAIT), (HotkeyNotification{MARKER, false}));
                return seen;
            }
            seen.push_back(*note);
        }
        ADD_FAILURE() << "the marker combination never arrived";
        return seen;
    }

    // A separate client, because X refuses a grab only when a different client already holds the
    // same key and modifiers.
    std::unique_ptr<XClient> other_program;
    std::shared_ptr<platform::HotkeyService> service;
    core::Receiver<HotkeyNotification> notes;
    std::thread collector;
};

const std::vector<HotkeyNotification> ONE_PRESS_ONE_RELEASE = {{SHIFT_ALT_R, true},
                                                               {SHIFT_ALT_R, false}};

TEST_F(X11HotkeyServiceTest, PressAndReleaseGiveOneNotificationEach) {
    open_service();
    ASSERT_TRUE(service->register_hotkey(SHIFT_ALT, KEY_R, SHIFT_ALT_R));

    press_and_release(SHIFT_ALT_R_KEYS);
    EXPECT_EQ(notifications_before_marker(), ONE_PRESS_ONE_RELEASE);

    // Users often let go of the modifiers before the key.
    hold(SHIFT_ALT_R_KEYS);
    // The release must still be reported, once, although the modifiers no longer match when r
    // comes up.
    user->key_up("Shift_L");
    user->key_up("Alt_L");
    user->key_up("r");
    EXPECT_EQ(notifications_before_marker(), ONE_PRESS_ONE_RELEASE);

    // The key without its modifiers, or with one more, is not the combination.
    press_and_release({"Alt_L", "r"});
    press_and_release({"Control_L", "Shift_L", "Alt_L", "r"});
    EXPECT_EQ(notifications_before_marker(), std::vector<HotkeyNotification>{});
}

TEST_F(X11HotkeyServiceTest, HeldKeyGivesOnePressThenOneRelease) {
    open_service();
    ASSERT_TRUE(service->register_hotkey(SHIFT_ALT, KEY_R, SHIFT_ALT_R));

    hold(SHIFT_ALT_R_KEYS);
    EXPECT_EQ(notes.recv_for(WAIT), (HotkeyNotification{SHIFT_ALT_R, true}));
    // Held well past the server's auto-repeat delay (660 ms on Xvfb): nothing may arrive.
    EXPECT_EQ(notes.recv_for(std::chrono::milliseconds(1100)), std::nullopt);
    // The press was already taken from the channel above, so only the release may come before the
    // marker.
    let_go(SHIFT_ALT_R_KEYS);
    EXPECT_EQ(notifications_before_marker(),
              (std::vector<HotkeyNotification>{{SHIFT_ALT_R, false}}));
}

TEST_F(X11HotkeyServiceTest, CombinationHeldByAnotherProgramIsRefusedAndNothingStaysGrabbed) {
    open_service();
    // The other program holds only the CapsLock form, so the plain form is grabbed first and
    // must be given back when the refusal comes.
    ASSERT_TRUE(other_program->grab_key("r", XClient::SHIFT | XClient::MOD1 | XClient::LOCK));

    auto refused = service->register_hotkey(SHIFT_ALT, KEY_R, SHIFT_ALT_R);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().top(), "该快捷键已被其他程序占用");
    // This grab can only succeed if the service gave the plain form back. The other program now
    // holds both forms, so both are released below before the service tries again.
    EXPECT_TRUE(other_program->grab_key("r", XClient::SHIFT | XClient::MOD1));

    other_program->ungrab_key("r", XClient::SHIFT | XClient::MOD1);
    other_program->ungrab_key("r", XClient::SHIFT | XClient::MOD1 | XClient::LOCK);
    ASSERT_TRUE(service->register_hotkey(SHIFT_ALT, KEY_R, SHIFT_ALT_R));
    // The reverse check: the service now owns the plain form, so the other program is the one
    // refused.
    EXPECT_FALSE(other_program->grab_key("r", XClient::SHIFT | XClient::MOD1));
    press_and_release(SHIFT_ALT_R_KEYS);
    EXPECT_EQ(notifications_before_marker(), ONE_PRESS_ONE_RELEASE);
}

TEST_F(X11HotkeyServiceTest, FiresWithCapsLockAndNumLockOn) {
    open_service();
    ASSERT_TRUE(service->register_hotkey(SHIFT_ALT, KEY_R, SHIFT_ALT_R));

    struct Case {
        std::vector<std::string> lock_keys;
        unsigned locked;
    };
    const std::vector<Case> cases = {{{"Caps_Lock"}, XClient::LOCK},
                                     {{"Num_Lock"}, XClient::MOD2},
                                     {{"Caps_Lock", "Num_Lock"}, XClient::LOCK | XClient::MOD2}};
    for (const Case& c : cases) {
        for (const std::string& key : c.lock_keys)
            user->tap(key);
        // Confirms that the taps really switched the locks on; otherwise the case would pass
        // without testing anything. The second round of taps switches them off again, so the next
        // case starts from none.
        ASSERT_EQ(user->locked_modifiers(), c.locked);
        press_and_release(SHIFT_ALT_R_KEYS);
        EXPECT_EQ(notifications_before_marker(), ONE_PRESS_ONE_RELEASE) << c.locked;
        for (const std::string& key : c.lock_keys)
            user->tap(key);
        ASSERT_EQ(user->locked_modifiers(), 0u);
    }
}

TEST_F(X11HotkeyServiceTest, RegistrationLifecycle) {
    open_service();
    ASSERT_TRUE(service->register_hotkey(SHIFT_ALT, KEY_R, SHIFT_ALT_R));
    auto twice = service->register_hotkey(SHIFT_ALT, KEY_R, SHIFT_ALT_R);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().top(), "该快捷键已被本程序的另一个绑定占用");

    ASSERT_TRUE(service->unregister_hotkey(SHIFT_ALT_R));
    press_and_release(SHIFT_ALT_R_KEYS);
    EXPECT_EQ(notifications_before_marker(), std::vector<HotkeyNotification>{});
    // Shows that unregistering released the grab on the server, not just the service's own record
    // of it.
    EXPECT_TRUE(other_program->grab_key("r", XClient::SHIFT | XClient::MOD1));
    EXPECT_FALSE(service->unregister_hotkey(SHIFT_ALT_R));

    // TearDown calls shutdown() again after this, so a repeated call has to be harmless.
    service->shutdown();
    EXPECT_EQ(notes.recv_for(WAIT), std::nullopt);  // the collector saw the end
    auto late = service->register_hotkey(CONTROL, KEY_R, 0x00080024);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().top(), "快捷键服务已关闭");
}

TEST_F(X11HotkeyServiceTest, ManagerTurnsTheDefaultBindingIntoToggleEvents) {
    // The manager gets a service of its own, so open_service() is not used here and there is no
    // marker or collector; events come straight from the manager's channel.
    auto created =
        hotkey::HotkeyManager::create(platform::linux_desktop::create_x11_hotkey_service());
    ASSERT_TRUE(created) << created.error().top();
    auto& [manager, events] = *created;
    ASSERT_TRUE(hotkey::register_all_from_settings(*manager, settings::AppSettings{}));

    press_and_release(SHIFT_ALT_R_KEYS);
    // The flag is false for the press and true for the release.
    EXPECT_EQ(events.recv_for(WAIT), (hotkey::HotkeyEvent{hotkey::HotkeyAction::Toggle, false}));
    EXPECT_EQ(events.recv_for(WAIT), (hotkey::HotkeyEvent{hotkey::HotkeyAction::Toggle, true}));
}

TEST_F(X11HotkeyServiceTest, KeyTableMatchesTheServersUsKeyboard) {
    // Xvfb starts with the US layout, where each place carries the symbol of its key name.
    std::vector<std::pair<std::string, std::string>> keys = {
        {"space", "space"}, {"enter", "Return"}, {"escape", "Escape"}, {"tab", "Tab"}};
    for (char c = '0'; c <= '9'; ++c)
        keys.emplace_back(std::string(1, c), std::string(1, c));
    for (char c = 'a'; c <= 'z'; ++c)
        keys.emplace_back(std::string(1, c), std::string(1, c));
    for (int f = 1; f <= 12; ++f)
        keys.emplace_back("f" + std::to_string(f), "F" + std::to_string(f));
    // Compares the fixed table with the keycode the running server gives for the symbol. Each name
    // must be one that parse_key_code() accepts, as its result is dereferenced unchecked.
    for (const auto& [name, keysym] : keys)
        EXPECT_EQ(hotkey::x11_keycode_for_key(*hotkey::parse_key_code(name)),
                  user->keycode_for(keysym))
            << name;
}

TEST_F(X11HotkeyServiceTest, DefaultBindingFiresFromItsPlaceWhateverTheLayout) {
    // The modifiers and the place of the US R, read while the US layout is loaded; every
    // layout below keeps its modifiers where US has them.
    const std::vector<unsigned> shift_alt_r = {user->keycode_for("Shift_L"),
                                               user->keycode_for("Alt_L"), user->keycode_for("r")};
    struct Layout {
        const char* layout;
        const char* variant;
        // A symbol that this layout moves, and where it goes (0: nowhere), to see it loaded.
        const char* moved;
        unsigned moved_to;
    };
    const std::vector<Layout> layouts = {
        {"us", "dvorak", "r", 32},  // R where US has O; US R's place prints P
        {"fr", "", "a", 24},        // AZERTY
        {"de", "", "z", 29},        // QWERTZ
        {"ru", "", "r", 0},         // no Latin letters at all
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(std::string(l.layout) + " " + l.variant);
        ASSERT_TRUE(test::load_keyboard_layout(xvfb->display(), l.layout, l.variant));
        // Looked up through a newly opened client, after the layout change, to prove the layout is
        // active. For dvorak, r must be found at 32; for ru it must not be found, which gives 0.
        ASSERT_EQ(XClient::open(xvfb->display())->keycode_for(l.moved), l.moved_to);

        // Created inside the loop so that registration happens under the layout just loaded.
        // Manager and events go away at the end of each round, before the next one registers the
        // same combination.
        auto created =
            hotkey::HotkeyManager::create(platform::linux_desktop::create_x11_hotkey_service());
        ASSERT_TRUE(created) << created.error().top();
        auto& [manager, events] = *created;
        auto registered = hotkey::register_all_from_settings(*manager, settings::AppSettings{});
        ASSERT_TRUE(registered) << registered.error().top();

        // Pressed by keycode, not by symbol: under dvorak the symbol r sits elsewhere, and under
        // ru there is none, while the physical place stays the same.
        for (unsigned keycode : shift_alt_r)
            user->key_down_at(keycode);
        for (auto keycode = shift_alt_r.rbegin(); keycode != shift_alt_r.rend(); ++keycode)
            user->key_up_at(*keycode);
        EXPECT_EQ(events.recv_for(WAIT),
                  (hotkey::HotkeyEvent{hotkey::HotkeyAction::Toggle, false}));
        EXPECT_EQ(events.recv_for(WAIT), (hotkey::HotkeyEvent{hotkey::HotkeyAction::Toggle, true}));
    }
}

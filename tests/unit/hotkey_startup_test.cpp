// Start-up registration: a combination that another X client still holds (the copy that
// just ended) is tried again on the event loop before the default binding takes over.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>

#include "hotkey/manager.h"
#include "hotkey/startup.h"
#include "platform/hotkey_service.h"
#include "platform/linux/x11_hotkey_service.h"
#include "settings/settings.h"
#include "support/fake_hotkey_service.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "support/x_client.h"
#include "support/xvfb.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using namespace std::chrono_literals;
using test::SHIFT_ALT_R;

namespace {

// An id keeps the modifier bits in its upper 16 bits and the key number in the lower ones: ctrl
// 0x8 | alt 0x1 gives 0x0009, and k comes ten after a (19), so 29 or 0x1D.
constexpr uint32_t CTRL_ALT_K = 0x0009001D;

// Keeps its own reference to the fake service it hands to the manager, so a test can set refusals
// and read the recorded calls while the manager works on the same object.
class HotkeyStartup : public testing::Test {
protected:
    void SetUp() override {
        test::install_memory_key_store();
        auto created =
            hotkey::HotkeyManager::create(std::shared_ptr<platform::HotkeyService>(service));
        ASSERT_TRUE(created) << created.error().top();
        manager = std::move(created->first);
    }

    // Six later tries at 10 ms intervals keep a test short. The callback looks at the manager
    // pointer each time it is called and does nothing once that is null. It captures this, so it
    // must not be called after the fixture is gone.
    hotkey::StartupRetry quick() {
        return {.tries = 6, .interval = 10ms, .with_manager = [this](const auto& use) {
                    if (manager)
                        use(*manager);
                }};
    }

    // Filters by the level at the start of the line, so lines of other levels do not disturb the
    // exact comparisons.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const std::string& line : log.lines())
            if (line.starts_with("ERROR"))
                out.push_back(line);
        return out;
    }

    // Asks the service and not the manager, so the answer does not rest on the manager's own
    // bookkeeping.
    bool registered(uint32_t id) {
        for (const auto& r : service->active())
            if (r.id == id)
                return true;
        return false;
    }

    std::shared_ptr<test::FakeHotkeyService> service = std::make_shared<test::FakeHotkeyService>();
    test::LogLines log{"sonvik"};
    // Declared last and so destroyed first, while the log capture and the fixture's reference to
    // the service still exist.
    std::unique_ptr<hotkey::HotkeyManager> manager;
};

TEST_F(HotkeyStartup, ACombinationTakenAtFirstIsRegisteredOnceItIsReleased) {
    service->refuse_as_taken(SHIFT_ALT_R);
    hotkey::register_at_startup(*manager, quick());
    EXPECT_FALSE(registered(SHIFT_ALT_R));
    // Three calls mean that later tries have already been refused too, so the success below has to
    // come from the event loop and not from the call above.
    ASSERT_TRUE(test::wait_until([&] { return service->calls().size() >= 3; }));
    service->allow(SHIFT_ALT_R);
    EXPECT_TRUE(test::wait_until([&] { return registered(SHIFT_ALT_R); }));
    // The message is evaluated just when the check fails, so front() is not reached with an empty
    // list.
    EXPECT_TRUE(errors().empty()) << errors().front();
}

TEST_F(HotkeyStartup, StillTakenAfterEveryTryTheDefaultBindingIsTriedAndBothFailuresAreLogged) {
    settings::AppSettings mine;
    mine.hotkey.modifiers = {"ctrl", "alt"};
    mine.hotkey.key = "k";
    // register_at_startup is given no settings, so the binding must be saved before the call.
    // Being different from the default, it lets the recorded calls tell the retries from the
    // fallback.
    ASSERT_TRUE(settings::save(mine));
    service->refuse_as_taken(CTRL_ALT_K);
    service->refuse_as_taken(SHIFT_ALT_R);

    hotkey::register_at_startup(*manager, quick());
    // While later tries are still due, a refusal is not yet logged as an error.
    EXPECT_TRUE(errors().empty());
    ASSERT_TRUE(test::wait_until([&] { return errors().size() == 2; }));
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "ERROR 注册快捷键失败: 该快捷键已被其他程序占用，使用默认快捷键 Shift+Alt+R",
                  "ERROR 注册默认快捷键也失败: 该快捷键已被其他程序占用"}));
    // The first try, six later ones, then the default binding once: the tries are shared.
    auto calls = service->calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.starts_with("register"); }),
              8);
    EXPECT_EQ(calls.back(), "register " + std::to_string(SHIFT_ALT_R));
}

// Whether a refusal is tried again follows its kind, whatever its text says.
TEST_F(HotkeyStartup, OnlyARefusalOfTheTakenKindIsTriedAgain) {
    // The first and third rows share a text but differ in kind, and the second pairs another text
    // with the first one's kind. A decision made by text would fail the last two.
    struct Case {
        std::string text;
        core::ErrorKind kind;
        bool tried_again;
    } cases[] = {
        {platform::HOTKEY_TAKEN, core::ErrorKind::Taken, true},
        {"X 服务器拒绝了该快捷键: BadAccess", core::ErrorKind::Taken, true},
        {platform::HOTKEY_TAKEN, core::ErrorKind::Other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The new service must be in place before SetUp, which passes the current pointer to the
        // manager. It also starts the count of calls at zero for this case.
        service = std::make_shared<test::FakeHotkeyService>();
        SetUp();
        service->refuse(SHIFT_ALT_R, c.text, c.kind);
        hotkey::register_at_startup(*manager, quick());
        auto registers = [&] {
            auto calls = service->calls();
            return std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
                return call.starts_with("register");
            });
        };
        // Tried again: the first try, six later ones and the default binding once. Not: the
        // first try and the default binding, at once.
        if (c.tried_again)
            EXPECT_TRUE(test::wait_until([&] { return registers() == 8; }));
        else
            EXPECT_EQ(registers(), 2);
    }
}

// An unknown key is an error of another kind than a taken combination, so the fallback is complete
// when the call returns and nothing has to be waited for. The default binding succeeds, which
// leaves one error line and not two.
TEST_F(HotkeyStartup, OtherFailuresFallBackAtOnce) {
    settings::AppSettings mine;
    mine.hotkey.modifiers = {"ctrl"};
    mine.hotkey.key = "f13";
    ASSERT_TRUE(settings::save(mine));
    hotkey::register_at_startup(*manager, quick());
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "ERROR 注册快捷键失败: 无法识别的按键: f13，使用默认快捷键 Shift+Alt+R"}));
    EXPECT_TRUE(registered(SHIFT_ALT_R));
}

// The real X server: another client holds Shift+Alt+R while the program starts and lets go
// a moment later, as the X server does with the grabs of a copy that was just killed.
TEST(HotkeyStartupX11, AGrabAnotherClientReleasesSoonIsTakenOver) {
    if (!test::Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = test::Xvfb::start();
    ASSERT_TRUE(server) << server.error().top();
    test::DisplayVariable restore;
    // The service is created without a display argument, so DISPLAY must name the test server
    // before that call.
    test::set_env("DISPLAY", (*server)->display().c_str());
    auto other_program = test::XClient::open((*server)->display());
    ASSERT_TRUE(other_program);
    const unsigned shift_alt = test::XClient::SHIFT | test::XClient::MOD1;
    // X lets one client at a time hold a given key grab, so this one must exist before the
    // manager's first try.
    ASSERT_TRUE(other_program->grab_key("r", shift_alt));

    test::install_memory_key_store();
    test::LogLines log{"sonvik"};
    auto created =
        hotkey::HotkeyManager::create(platform::linux_desktop::create_x11_hotkey_service());
    ASSERT_TRUE(created) << created.error().top();
    std::unique_ptr<hotkey::HotkeyManager> manager = std::move(created->first);
    hotkey::register_at_startup(
        *manager,
        {.tries = 6, .interval = 50ms, .with_manager = [&](const auto& use) { use(*manager); }});
    // Still empty here: the first try met the other client's grab. Without this check, the test
    // could pass with no retry at all.
    EXPECT_TRUE(manager->registered().empty());

    other_program->ungrab_key("r", shift_alt);
    test::wait_until([&] { return !manager->registered().empty(); });
    ASSERT_EQ(manager->registered().size(), 1u);
    EXPECT_EQ(manager->registered().front().id, SHIFT_ALT_R);
    // The refusal shows that the X server itself now holds the grab for the manager, which the
    // manager's own list could not prove.
    EXPECT_FALSE(other_program->grab_key("r", shift_alt));
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    manager.reset();
}

}  // namespace

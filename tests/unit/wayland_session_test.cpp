// A Wayland session: the program runs through XWayland, where its grabs and its typing reach
// X11 windows only. The Linux desktop tells it from the environment; the program says so in
// the log at start, on the Hotkeys page and in the onboarding's how-to step, and says nothing
// of it in an X11 session.
#include <memory>

#include <QLabel>

#include "components/onboarding/index.h"
#include "onboarding_window/onboarding_window.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_display.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "unit/main_window_test_util.h"

using namespace sonvik;
using namespace sonvik::test;
namespace ow = onboarding_window;

namespace {

const std::string LIMIT = platform::WAYLAND_SESSION_LIMIT;

// One environment with the expected answer. A null pointer stands for a variable that is not set,
// which is a different case from an empty string.
struct Session {
    const char* name;
    const char* type;             // XDG_SESSION_TYPE
    const char* wayland_display;  // WAYLAND_DISPLAY
    bool wayland;
};
// Either variable is enough on its own. In the last row the display is set but empty and counts as
// none.
const Session SESSIONS[] = {
    {"Wayland by its session type", "wayland", nullptr, true},
    {"Wayland by its display", nullptr, "wayland-0", true},
    {"both", "wayland", "wayland-1", true},
    {"X11", "x11", nullptr, false},
    {"nothing set", nullptr, nullptr, false},
    {"an empty Wayland display", "tty", "", false},
};

// Sets both variables for each row, so nothing carries over from the row before or from the
// session the tests run in.
void enter(const Session& s) {
    set_env("XDG_SESSION_TYPE", s.type);
    set_env("WAYLAND_DISPLAY", s.wayland_display);
}

// Has to run before a window is opened, because the pages are built for the desktop that is
// installed then.
void enter_desktop(bool wayland) {
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->session = wayland ? platform::SessionKind::Wayland : platform::SessionKind::X11;
    platform::install_desktop(desktop);
}

}  // namespace

TEST(WaylandSession, IsToldByEitherVariableAndLoggedOnceAtStart) {
    for (const Session& s : SESSIONS) {
        SCOPED_TRACE(s.name);
        enter(s);
        EXPECT_EQ(platform::linux_desktop::wayland_session(), s.wayland);
        // The desktop is given a null pointer, so its answer has to come from the environment.
        EXPECT_EQ(platform::linux_desktop::X11Desktop(nullptr).session_kind(),
                  s.wayland ? platform::SessionKind::Wayland : platform::SessionKind::X11);
        LogLines log("sonvik::platform");
        platform::linux_desktop::warn_if_wayland_session();
        // Comparing the whole list also catches a second warning, or a line logged in an X11
        // session.
        EXPECT_EQ(log.lines(), s.wayland ? std::vector<std::string>{"WARN " + LIMIT}
                                         : std::vector<std::string>{});
    }
    // The sentence is written out once here; the other checks compare with the constant itself and
    // would follow a change of it unnoticed.
    EXPECT_EQ(LIMIT,
              "当前是 Wayland 会话：快捷键、鼠标侧键和自动输入只在 X11 窗口获得焦点时有效，"
              "在 Wayland 原生窗口中不起作用。");
}

namespace {

class WaylandHotkeyPage : public MainWindowTest {};

}  // namespace

TEST_F(WaylandHotkeyPage, ShowsTheLimitAboveTheBindingsInAWaylandSessionOnly) {
    for (bool wayland : {true, false}) {
        SCOPED_TRACE(wayland ? "Wayland" : "X11");
        enter_desktop(wayland);
        open();
        go_to(Section::Hotkey);
        auto* limit = find<QLabel>("hotkey-wayland-limit");
        if (wayland) {
            ASSERT_NE(limit, nullptr);
            // Asks whether the label would show if the window did, so it does not depend on the
            // window being on screen.
            EXPECT_TRUE(limit->isVisibleTo(window()));
            EXPECT_EQ(limit->text().toStdString(), LIMIT);
            // Above the first card, where the page begins.
            auto* card = find<QWidget>("hotkey-card-0");
            ASSERT_NE(card, nullptr);
            // The two widgets may have different parents, so both positions are mapped to the
            // window before they are compared.
            EXPECT_LT(limit->mapTo(window(), QPoint()).y(), card->mapTo(window(), QPoint()).y());
        } else {
            // In an X11 session the label does not exist at all; a hidden one would fail here.
            EXPECT_EQ(limit, nullptr);
        }
        // The next round needs a page built for the other kind of session, so this window has to
        // go first.
        delete window();
    }
}

namespace {

// Gives each test its own onboarding state, a fixed display size of 1280 by 800 and permission
// probes that answer yes, so the result does not depend on the machine.
class WaylandOnboarding : public testing::Test {
protected:
    void SetUp() override {
        ow::GlobalOnboardingState.set(std::make_shared<core::Locked<ow::OnboardingState>>());
        ow::primary_display_size = [] { return std::optional<QSize>(QSize(1280, 800)); };
        components::onboarding::permission_probes() = {[] { return true; }, [] { return true; },
                                                       [] {}};
    }
    void TearDown() override {
        // The window is found through the global state, so it must be closed before that state is
        // taken away.
        close();
        ow::GlobalOnboardingState.set(nullptr);
        ow::primary_display_size = nullptr;
    }
    static QWidget* window() {
        return ow::GlobalOnboardingState.get()->with(
            [](ow::OnboardingState& s) { return s.window.data(); });
    }
    static void close() {
        // Deletes at once and not through the event loop, so the next open does not find the old
        // window. Without a window it does nothing.
        if (QWidget* w = window())
            delete w;
    }
};

}  // namespace

TEST_F(WaylandOnboarding, TheHowToStepSaysItUnderItsListInAWaylandSessionOnly) {
    for (bool wayland : {true, false}) {
        SCOPED_TRACE(wayland ? "Wayland" : "X11");
        enter_desktop(wayland);
        ow::open_with_initial_step(components::onboarding::HOW_TO_USE_STEP);
        auto* view = qobject_cast<components::onboarding::OnboardingView*>(window());
        ASSERT_NE(view, nullptr);
        view->flush();
        auto* limit = view->findChild<QLabel*>("how-to-use-session-limit");
        if (wayland) {
            ASSERT_NE(limit, nullptr);
            EXPECT_TRUE(limit->isVisibleTo(view));
            EXPECT_EQ(limit->text().toStdString(), LIMIT);
            auto* list = view->findChild<QWidget*>("how-to-use");
            ASSERT_NE(list, nullptr);
            // A larger y is further down: the note begins below the top of the list.
            EXPECT_GT(limit->mapTo(view, QPoint()).y(), list->mapTo(view, QPoint()).y());
        } else {
            EXPECT_EQ(limit, nullptr);
        }
        // The text function has to agree with the view: a value in a Wayland session, none in an
        // X11 one.
        EXPECT_EQ(components::onboarding::how_to_use_session_limit().has_value(), wayland);
        close();
    }
}

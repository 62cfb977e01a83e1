// The voice bar on a real X server with a window manager, next to the application the user
// types into: the bar must appear at its place without ever taking that application's focus.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>

#include "platform/linux/x11_desktop.h"
#include "support/receiver_process.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "voice_bar_event/voice_bar_event.h"
#include "window/window.h"

// Xlib last: its macros (Status, None, Bool) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace sonvik;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Each helper process writes its progress, one line at a time, to the file this names.
constexpr const char* HELPER_OUT = "VOICE_BAR_X11_HELPER_OUT";

// The first line of `path` that starts with `prefix`, once it is there.
std::optional<std::string> wait_for_line(const fs::path& path, const std::string& prefix) {
    std::optional<std::string> found;
    test::wait_until([&] {
        std::ifstream in(path);
        for (std::string line; !found && std::getline(in, line);)
            if (line.starts_with(prefix))
                found = line;
        return found.has_value();
    });
    return found;
}

// Runs the helper's event loop for at most a minute; the test stops it long before.
void serve_events() {
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < 60000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(2ms);
    }
}

class VoiceBarX11Test : public test::XvfbTest {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        x = XOpenDisplay(xvfb->display().c_str());
        ASSERT_TRUE(x);
        root = DefaultRootWindow(x);
        wm.emplace(xvfb->display(), std::vector<std::string>{"openbox"}, HELPER_OUT,
                   test::home() / "openbox.txt");
        if (!test::wait_until([&] { return root_window_property("_NET_SUPPORTING_WM_CHECK"); }))
            GTEST_SKIP() << "no window manager came up (is openbox installed?)";
    }
    void TearDown() override {
        bar.reset();
        target.reset();
        wm.reset();
        if (x)
            XCloseDisplay(x);
        XvfbTest::TearDown();
    }

    // A window-typed property of the root window; 0 when unset.
    unsigned long root_window_property(const char* name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long value = 0;
        if (XGetWindowProperty(x, root, XInternAtom(x, name, False), 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data && count == 1 && format == 32)
            value = reinterpret_cast<unsigned long*>(data)[0];
        if (data)
            XFree(data);
        return value;
    }
    Window focus() {
        Window window = None;
        int revert = 0;
        XGetInputFocus(x, &window, &revert);
        return window;
    }
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
        bool override_redirect = false;
    };
    Geometry geometry(Window window) {
        XWindowAttributes a{};
        XGetWindowAttributes(x, window, &a);
        int gx = 0, gy = 0;
        Window child = None;
        XTranslateCoordinates(x, window, root, 0, 0, &gx, &gy, &child);
        return {gx, gy, a.width, a.height, a.override_redirect != 0};
    }
    void pointer_to(int px, int py) {
        XWarpPointer(x, None, root, 0, 0, 0, 0, px, py);
        XSync(x, False);
    }

    Display* x = nullptr;
    Window root = 0;
    std::optional<test::ReceiverProcess> wm, target, bar;
};

}  // namespace

// Not tests of their own: the helper processes of the test below.
TEST(VoiceBarX11Helper, TypingTarget) {
    const char* out = std::getenv(HELPER_OUT);
    if (!out)
        GTEST_SKIP() << "runs only as a helper of the X11 voice-bar test";
    std::ofstream file(out, std::ios::app);
    QLineEdit edit;
    edit.setWindowTitle(QStringLiteral("typing target"));
    edit.setGeometry(100, 100, 600, 40);
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    QElapsedTimer running;
    running.start();
    while (!(edit.isActiveWindow() && edit.hasFocus()) && running.elapsed() < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    file << "READY" << std::endl;
    serve_events();
}

TEST(VoiceBarX11Helper, Bar) {
    const char* out = std::getenv(HELPER_OUT);
    if (!out)
        GTEST_SKIP() << "runs only as a helper of the X11 voice-bar test";
    // As the program sets it up: the bar opens on the display of the window the user is in.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    platform::install_desktop(
        std::make_shared<platform::linux_desktop::X11Desktop>(x11 ? x11->display() : nullptr));
    window::GlobalWindowState.set(std::make_shared<core::Locked<window::WindowState>>());
    window::open_voice_bar_window();
    QWidget* opened =
        window::GlobalWindowState.get()->with([](auto& s) { return s.voice_bar.data(); });
    ASSERT_TRUE(opened);
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::ofstream(out, std::ios::app) << "OPEN " << opened->winId() << std::endl;
    serve_events();
}

TEST_F(VoiceBarX11Test, OpensAtTheBottomCentreAndSlidesWithoutTakingTheFocus) {
    fs::path target_out = test::home() / "target.txt";
    target.emplace(xvfb->display(), "VoiceBarX11Helper.TypingTarget", HELPER_OUT, target_out);
    ASSERT_TRUE(target->ready());
    ASSERT_TRUE(test::wait_until([&] { return root_window_property("_NET_ACTIVE_WINDOW") != 0; }));
    const Window focused = focus();
    const unsigned long active = root_window_property("_NET_ACTIVE_WINDOW");
    ASSERT_NE(focused, None);
    pointer_to(50, 50);

    fs::path bar_out = test::home() / "bar.txt";
    bar.emplace(xvfb->display(), "VoiceBarX11Helper.Bar", HELPER_OUT, bar_out);
    auto opened = wait_for_line(bar_out, "OPEN ");
    ASSERT_TRUE(opened) << "the bar never opened";
    Window window = std::stoul(opened->substr(5));
    std::this_thread::sleep_for(500ms);  // time for a window manager to hand out the focus

    EXPECT_EQ(focus(), focused) << "the bar took the keyboard focus";
    EXPECT_EQ(root_window_property("_NET_ACTIVE_WINDOW"), active);
    // Xvfb's one screen is 1280 x 800: centred, with only the top 36 pixels on screen.
    Geometry resting = geometry(window);
    EXPECT_EQ(resting.x, (1280 - 96) / 2);
    EXPECT_EQ(resting.y, 800 - 36);
    EXPECT_EQ(resting.width, 96);
    EXPECT_EQ(resting.height, 78);
    EXPECT_TRUE(resting.override_redirect) << "the window manager must leave the bar alone";

    pointer_to(640, 780);
    EXPECT_TRUE(test::wait_until([&] { return geometry(window).y == 800 - 78; }))
        << "hovering reveals the bar: y = " << geometry(window).y;
    EXPECT_EQ(focus(), focused);
    pointer_to(50, 50);
    EXPECT_TRUE(test::wait_until([&] { return geometry(window).y == 800 - 36; }))
        << "leaving hides it again: y = " << geometry(window).y;
    EXPECT_EQ(focus(), focused);
    EXPECT_EQ(root_window_property("_NET_ACTIVE_WINDOW"), active);
}

// The permission probes: the microphone against a stand-in audio host, input simulation
// against real X servers with and without XTest.
#include <chrono>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "input/input.h"
#include "permissions/permissions.h"
#include "platform/linux/pulse_audio_host.h"
#include "platform/linux/xtest_typer.h"
#include "support/fake_audio_host.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/xvfb.h"

using namespace sonvik;
using std::chrono::milliseconds;

namespace {

// Each call builds a new host, so a fault switched on for one case cannot carry over into the
// next.
std::shared_ptr<test::FakeAudioHost> host_with_microphone() {
    auto host = std::make_shared<test::FakeAudioHost>();
    host->default_device = test::fake_device("mic", "Microphone");
    return host;
}

}  // namespace

TEST(Permissions, TheMicrophoneProbeRecordsBrieflyAndKeepsFailuresToDebugLines) {
    test::LogLines log("sonvik::permissions");
    auto host = host_with_microphone();
    // Only a lower bound is checked, so a slow machine cannot fail the test. The steady clock
    // keeps a change of the system time out of the measurement.
    auto began = std::chrono::steady_clock::now();
    permissions::request_microphone_permission(host);
    EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(150));
    ASSERT_EQ(host->streams.size(), 1u);
    EXPECT_TRUE(host->last()->started);
    EXPECT_TRUE(host->last()->released);
    EXPECT_TRUE(log.lines().empty());

    // The capture has been open since before the first probe, so comparing the whole list also
    // proves that the successful probe logged nothing. The refused start gives the first line, the
    // host without a default device the second.
    host->start_fails = true;
    permissions::request_microphone_permission(host);
    auto none = std::make_shared<test::FakeAudioHost>();
    permissions::request_microphone_permission(none);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "DEBUG 启动时麦克风探测失败（可能未授权）: 启动输入流失败",
                               "DEBUG 启动时麦克风探测失败（可能未授权）: 未找到默认输入设备"}));
}

TEST(Permissions, TheMicrophoneIsUsableWhenTheDefaultDeviceGivesItsFormat) {
    struct Case {
        const char* name;
        void (*fault)(test::FakeAudioHost&);
        bool usable;
    };
    const Case cases[] = {
        {"working microphone", [](test::FakeAudioHost&) {}, true},
        {"no default device", [](test::FakeAudioHost& h) { h.default_device.reset(); }, false},
        {"no format", [](test::FakeAudioHost& h) { h.config_fails = true; }, false},
        // No stream is opened to find out.
        {"stream refused", [](test::FakeAudioHost& h) { h.build_fails = true; }, true},
        {"stream does not start", [](test::FakeAudioHost& h) { h.start_fails = true; }, true},
    };
    // The last two cases can be usable only if the answer rests on the device and its format, and
    // the empty stream list confirms that nothing was opened on the way.
    for (const Case& c : cases) {
        auto host = host_with_microphone();
        c.fault(*host);
        EXPECT_EQ(permissions::is_microphone_usable(*host), c.usable) << c.name;
        EXPECT_TRUE(host->streams.empty()) << c.name;
    }
}

TEST(Permissions, InputSimulationNeedsADisplayWithXTest) {
    if (!test::Xvfb::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    test::DisplayVariable keep_display;
    // The probe takes no typer as an argument, so the XTest one is registered under its name
    // before the first probe.
    input::install_text_typer_factory(platform::linux_desktop::XTEST_TYPER_NAME,
                                      [] { return platform::linux_desktop::create_xtest_typer(); });

    auto with_xtest = test::Xvfb::start();
    ASSERT_TRUE(with_xtest) << with_xtest.error().top();
    // These X server arguments switch the extension off, which gives a display that can be reached
    // but cannot simulate input.
    auto without_xtest = test::Xvfb::start({"-extension", "XTEST"});
    ASSERT_TRUE(without_xtest) << without_xtest.error().top();

    // DISPLAY changes twice within one process and the answer has to follow it, so a result
    // remembered from the first call would fail here.
    test::set_env("DISPLAY", (*with_xtest)->display().c_str());
    EXPECT_TRUE(permissions::is_accessibility_trusted());
    test::set_env("DISPLAY", (*without_xtest)->display().c_str());
    EXPECT_FALSE(permissions::is_accessibility_trusted());
    test::set_env("DISPLAY", nullptr);
    EXPECT_FALSE(permissions::is_accessibility_trusted());

    // The start-up probe says why only at debug level.
    test::LogLines log("sonvik::permissions");
    // The step before left DISPLAY unset. With a reachable server the logged reason is the missing
    // extension, not a missing display.
    test::set_env("DISPLAY", (*without_xtest)->display().c_str());
    permissions::request_permissions_on_startup();
    EXPECT_TRUE(
        log.contains("DEBUG 启动时辅助功能探测失败（可能未授权）: X 显示服务器不支持 XTest 扩展"));
}

// Against a real sound server: tests/integration/mouse_buttons.sh runs it with its own.
TEST(PermissionsPulse, TheDefaultMicrophoneOfARealServerIsUsable) {
    if (!std::getenv("SONVIK_TEST_PULSE"))
        GTEST_SKIP() << "needs the PulseAudio server of tests/integration/mouse_buttons.sh";
    // The calls below pass no host, so the real one is installed first.
    platform::linux_desktop::install_pulse_audio_host();
    test::LogLines log("sonvik::permissions");
    EXPECT_TRUE(permissions::is_microphone_usable());
    permissions::request_microphone_permission();
    // A failed recording shows up only as a debug line, so an empty log is the proof that it
    // worked.
    EXPECT_TRUE(log.lines().empty());
}

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/globals.h"
#include "app/recording_control.h"
#include "input_device_monitor/input_device_monitor.h"
#include "settings/settings.h"
#include "support/fake_audio_host.h"
#include "support/log_capture.h"
#include "tray/tray.h"
#include "unit/settings_test_util.h"
#include "voice_bar_event/voice_bar_event.h"
#include "window/window.h"

using namespace sonvik;
using hotkey::HotkeyAction;
using test::FakeAudioHost;

namespace {

// The recording control against a real recorder over a fake audio host, with the voice bar,
// the owner and the tray as the application holds them.
class RecordingControlTest : public testing::Test {
protected:
    void SetUp() override {
        test::install_memory_key_store();
        host = std::make_shared<FakeAudioHost>();
        host->devices = {test::fake_device("mic", "Mic")};
        host->default_device = host->devices[0];
        host->config = {16000, 1, platform::SampleFormat::F32};
        window::GlobalWindowState.set(std::make_shared<core::Locked<window::WindowState>>());
        app::GlobalRecorder.set(std::make_shared<core::Locked<std::unique_ptr<recorder::Recorder>>>(
            recorder::Recorder::create(host)));
        app::GlobalRecordingHotkeyState.set(
            std::make_shared<core::Locked<std::optional<HotkeyAction>>>());
        app::GlobalAsrBackend.set(
            std::make_shared<core::Locked<std::shared_ptr<asr::AsrBackend>>>());
        voice_bar_event::VOICE_BAR_MODE = 0;
        // The device list the program checks a failure against is the same server's.
        *input_device_monitor::global_monitor().lock() =
            input_device_monitor::InputDeviceMonitor(host, clock);
        tray = std::make_unique<tray::TrayIconController>();
    }
    void TearDown() override {
        *input_device_monitor::global_monitor().lock() = input_device_monitor::InputDeviceMonitor(
            platform::default_audio_host(), core::system_clock());
    }

    std::optional<app::DictationJob> event(HotkeyAction action, bool released) {
        return app::handle_hotkey_event(*tray, action, released);
    }
    // The start's outcome is in, and a tick of the main loop has taken it.
    void settled() {
        app::GlobalRecorder.get()->with([](auto& r) {
            r->wait_for_start();
            return true;
        });
        app::recover_from_stream_error(*tray);
    }
    // A press that starts, and the tick that takes its outcome.
    void start(HotkeyAction action) {
        EXPECT_FALSE(event(action, false));
        settled();
    }
    void speak() { FakeAudioHost::feed(*host->last(), std::vector<float>(1600, 0.25f)); }
    std::optional<HotkeyAction> owner() {
        return app::GlobalRecordingHotkeyState.get()->with([](auto& a) { return a; });
    }
    size_t streams() const { return host->streams.size(); }

    std::shared_ptr<FakeAudioHost> host;
    core::ManualClock clock;
    std::unique_ptr<tray::TrayIconController> tray;
};

}  // namespace

TEST_F(RecordingControlTest, TogglePressStartsAndSecondPressHandsOverTheRecording) {
    start(HotkeyAction::Toggle);
    EXPECT_TRUE(window::is_voice_bar_open());
    EXPECT_EQ(owner(), HotkeyAction::Toggle);
    EXPECT_TRUE(tray->recording);
    EXPECT_FALSE(event(HotkeyAction::Toggle, true)) << "a toggle release does nothing";
    speak();

    auto job = event(HotkeyAction::Toggle, false);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->samples.size(), 1600u);
    EXPECT_EQ(job->sample_rate, 16000u);
    EXPECT_EQ(owner(), std::nullopt);
    EXPECT_EQ(voice_bar_event::VOICE_BAR_MODE, 1);
    EXPECT_TRUE(window::is_voice_bar_open()) << "the bar stays for the processing animation";
    EXPECT_FALSE(tray->recording);
}

TEST_F(RecordingControlTest, HoldOwnsItsRecordingAndOtherEventsAreIgnored) {
    start(HotkeyAction::Hold);
    speak();
    EXPECT_FALSE(event(HotkeyAction::Toggle, false)) << "toggle cannot stop a hold recording";
    EXPECT_FALSE(event(HotkeyAction::Hold, false)) << "a second hold press is ignored";
    EXPECT_EQ(streams(), 1u);
    auto job = event(HotkeyAction::Hold, true);
    ASSERT_TRUE(job);

    // Transcribing: every press is ignored, and a hold release does nothing.
    EXPECT_FALSE(event(HotkeyAction::Toggle, false));
    EXPECT_FALSE(event(HotkeyAction::Hold, false));
    EXPECT_FALSE(event(HotkeyAction::Hold, true));
    EXPECT_EQ(streams(), 1u);
    EXPECT_EQ(voice_bar_event::VOICE_BAR_MODE, 1);
}

TEST_F(RecordingControlTest, TapWithoutAudioClosesTheBarAndHandsOverNothing) {
    start(HotkeyAction::Hold);
    EXPECT_FALSE(event(HotkeyAction::Hold, true));
    EXPECT_FALSE(window::is_voice_bar_open());
    EXPECT_FALSE(tray->recording);
    EXPECT_EQ(voice_bar_event::VOICE_BAR_MODE, 0);
}

// The bar of a failed start shows in full, so its button can be reached, and any way of
// stopping closes it without a dictation: a press of either binding, or the button.
TEST_F(RecordingControlTest, AFailedStartIsLeftByTheNextPressOrTheButton) {
    struct Case {
        const char* how;
        std::function<std::optional<app::DictationJob>()> leave;
    };
    const std::vector<Case> cases = {
        {"toggle press", [&] { return event(HotkeyAction::Toggle, false); }},
        {"hold press", [&] { return event(HotkeyAction::Hold, false); }},
        {"the bar's button",
         [&]() -> std::optional<app::DictationJob> {
             app::handle_voice_bar_action(voice_bar_event::VoiceBarAction::Confirm, *tray);
             return std::nullopt;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        host->build_fails = true;
        test::LogLines log("sonvik::app");
        start(HotkeyAction::Toggle);
        ASSERT_TRUE(window::is_voice_bar_open());
        EXPECT_TRUE(window::WINDOW_HOVERED.load()) << "shown in full, not peeking";
        window::on_pointer_left();
        EXPECT_TRUE(window::WINDOW_HOVERED.load()) << "and it stays so";
        EXPECT_FALSE(tray->recording);
        EXPECT_FALSE(event(HotkeyAction::Toggle, true)) << "a release closes nothing";
        EXPECT_FALSE(event(HotkeyAction::Hold, true));
        ASSERT_TRUE(window::is_voice_bar_open());

        host->build_fails = false;
        EXPECT_FALSE(c.leave());
        EXPECT_FALSE(window::is_voice_bar_open());
        EXPECT_FALSE(window::WINDOW_HOVERED.load());
        EXPECT_EQ(voice_bar_event::VOICE_BAR_MODE, 0);
        EXPECT_EQ(streams(), 0u) << "leaving starts no recording";
        EXPECT_TRUE(log.contains("ERROR 开始录音失败: fake: cannot build"));
        EXPECT_TRUE(log.contains("ERROR 取出录音数据失败: 无录音数据"));
    }
    // With the bar closed, the next press records again.
    start(HotkeyAction::Toggle);
    EXPECT_EQ(owner(), HotkeyAction::Toggle);
    EXPECT_EQ(streams(), 1u);
}

TEST_F(RecordingControlTest, StreamErrorRestartsARunningRecordingOnTheDefaultDevice) {
    start(HotkeyAction::Toggle);
    host->last()->on_error(platform::StreamFailure::DeviceGone, "device gone");
    app::recover_from_stream_error(*tray);
    settled();
    EXPECT_EQ(streams(), 2u);
    EXPECT_EQ(owner(), HotkeyAction::Toggle);
    EXPECT_TRUE(tray->recording);
    speak();
    EXPECT_TRUE(event(HotkeyAction::Toggle, false));
}

TEST_F(RecordingControlTest, StreamErrorWhileTranscribingOpensNoMicrophone) {
    start(HotkeyAction::Toggle);
    speak();
    auto stream = host->last();
    ASSERT_TRUE(event(HotkeyAction::Toggle, false));
    stream->on_error(platform::StreamFailure::DeviceGone, "late error from the stopped stream");
    app::recover_from_stream_error(*tray);
    EXPECT_EQ(streams(), 1u) << "no recording without an owner";
    EXPECT_FALSE(tray->recording);
    app::recover_from_stream_error(*tray);  // the flag was cleared
    EXPECT_EQ(streams(), 1u);
}

// A sound server that does not answer (stopped, hung): the press returns at once, the bar is
// open, and a stop before the server answers closes it; the stream the start opens late is
// closed again, and nothing records.
TEST_F(RecordingControlTest, APressReturnsAtOnceWhileTheServerDoesNotAnswer) {
    host->start_gate = std::make_shared<FakeAudioHost::Gate>();
    test::LogLines log("sonvik::app");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(event(HotkeyAction::Toggle, false));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
    EXPECT_TRUE(window::is_voice_bar_open());
    EXPECT_TRUE(tray->recording);
    app::recover_from_stream_error(*tray);  // ticks while the server is silent
    app::recover_from_stream_error(*tray);
    EXPECT_FALSE(log.contains("Recording started."));
    // The stop comes while the server holds the start.
    while (std::lock_guard(host->start_gate->mutex), host->start_gate->waiting == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    EXPECT_FALSE(event(HotkeyAction::Toggle, false));
    EXPECT_FALSE(window::is_voice_bar_open());
    EXPECT_TRUE(log.contains("ERROR 取出录音数据失败: 无录音数据"));
    host->start_gate->open();
    app::GlobalRecorder.get()->with([](auto& r) {
        r->wait_for_start();
        return true;
    });
    app::recover_from_stream_error(*tray);
    ASSERT_EQ(streams(), 1u);
    EXPECT_TRUE(host->last()->released) << "the late stream records for nobody";
    EXPECT_FALSE(log.contains("开始录音失败"));
}

// A stall or a restart of the server is not a lost microphone: the chosen device stays, and
// what was recorded before is handed over at the stop. Only a device the server no longer
// lists costs the choice.
TEST_F(RecordingControlTest, AServerThatStallsOrGoesAwayKeepsTheDeviceAndTheAudio) {
    using platform::StreamFailure;
    struct Case {
        StreamFailure failure;
        bool device_listed;
        bool kept;
    } cases[] = {{StreamFailure::Stalled, true, true},
                 {StreamFailure::ServerGone, true, true},
                 {StreamFailure::ServerGone, false, true},
                 {StreamFailure::DeviceGone, true, true},
                 {StreamFailure::DeviceGone, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failure) * 10 + int(c.device_listed));
        host->devices = {test::fake_device("mic", "Mic"), test::fake_device("usb", "USB")};
        settings::AppSettings document = settings::load();
        document.audio.input_device = "usb";
        ASSERT_TRUE(settings::save(document).has_value());
        start(HotkeyAction::Toggle);
        ASSERT_EQ(host->last()->device.id, "usb");
        speak();
        if (!c.device_listed)
            host->devices = {test::fake_device("mic", "Mic")};
        host->last()->on_error(c.failure, "trouble");
        app::recover_from_stream_error(*tray);
        settled();
        auto job = event(HotkeyAction::Toggle, false);
        if (c.kept) {
            ASSERT_TRUE(job);
            EXPECT_EQ(settings::get_input_device(), "usb");
            EXPECT_EQ(job->samples.size(), 1600u) << "the audio before the trouble";
        } else {
            // The device is gone: the recording went on from the default, without what came
            // before.
            EXPECT_FALSE(job);
            EXPECT_EQ(settings::get_input_device(), std::nullopt);
            EXPECT_EQ(host->last()->device.id, "mic") << "restarted on the default";
        }
        voice_bar_event::VOICE_BAR_MODE = 0;
        window::close_voice_bar_window();
    }
}

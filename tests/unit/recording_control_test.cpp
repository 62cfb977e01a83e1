#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "app/globals.h"
#include "app/recording_control.h"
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
        tray = std::make_unique<tray::TrayIconController>();
    }

    std::optional<app::DictationJob> event(HotkeyAction action, bool released) {
        return app::handle_hotkey_event(*tray, action, released);
    }
    void speak() { FakeAudioHost::feed(*host->last(), std::vector<float>(1600, 0.25f)); }
    std::optional<HotkeyAction> owner() {
        return app::GlobalRecordingHotkeyState.get()->with([](auto& a) { return a; });
    }
    size_t streams() const { return host->streams.size(); }

    std::shared_ptr<FakeAudioHost> host;
    std::unique_ptr<tray::TrayIconController> tray;
};

}  // namespace

TEST_F(RecordingControlTest, TogglePressStartsAndSecondPressHandsOverTheRecording) {
    EXPECT_FALSE(event(HotkeyAction::Toggle, false));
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
    event(HotkeyAction::Hold, false);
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
    event(HotkeyAction::Hold, false);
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
        event(HotkeyAction::Toggle, false);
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
    event(HotkeyAction::Toggle, false);
    EXPECT_EQ(owner(), HotkeyAction::Toggle);
    EXPECT_EQ(streams(), 1u);
}

TEST_F(RecordingControlTest, StreamErrorRestartsARunningRecordingOnTheDefaultDevice) {
    event(HotkeyAction::Toggle, false);
    host->last()->on_error("device gone");
    app::recover_from_stream_error(*tray);
    EXPECT_EQ(streams(), 2u);
    EXPECT_EQ(owner(), HotkeyAction::Toggle);
    EXPECT_TRUE(tray->recording);
    speak();
    EXPECT_TRUE(event(HotkeyAction::Toggle, false));
}

TEST_F(RecordingControlTest, StreamErrorWhileTranscribingOpensNoMicrophone) {
    event(HotkeyAction::Toggle, false);
    speak();
    auto stream = host->last();
    ASSERT_TRUE(event(HotkeyAction::Toggle, false));
    stream->on_error("late error from the stopped stream");
    app::recover_from_stream_error(*tray);
    EXPECT_EQ(streams(), 1u) << "no recording without an owner";
    EXPECT_FALSE(tray->recording);
    app::recover_from_stream_error(*tray);  // the flag was cleared
    EXPECT_EQ(streams(), 1u);
}

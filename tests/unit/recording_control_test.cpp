#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/recording_control.h"
#include "asr/global.h"
#include "input_device_monitor/input_device_monitor.h"
#include "platform/linux/pulse_audio_host.h"
#include "recorder/global.h"
#include "recorder/wav.h"
#include "settings/settings.h"
#include "support/fake_audio_host.h"
#include "support/log_capture.h"
#include "support/private_pulse.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tray/tray.h"
#include "unit/settings_test_util.h"
#include "voice_bar_event/voice_bar_event.h"
#include "wav/reader.h"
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
        recorder::GlobalRecorder.set(
            std::make_shared<core::Locked<std::unique_ptr<recorder::Recorder>>>(
                recorder::Recorder::create(host)));
        app::GlobalRecordingHotkeyState.set(
            std::make_shared<core::Locked<std::optional<HotkeyAction>>>());
        asr::GlobalAsrBackend.set(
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
        recorder::GlobalRecorder.get()->with([](auto& r) {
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
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(host->start_gate->mutex);
        return host->start_gate->waiting > 0;
    }));

    EXPECT_FALSE(event(HotkeyAction::Toggle, false));
    EXPECT_FALSE(window::is_voice_bar_open());
    EXPECT_TRUE(log.contains("ERROR 取出录音数据失败: 无录音数据"));
    host->start_gate->open();
    recorder::GlobalRecorder.get()->with([](auto& r) {
        r->wait_for_start();
        return true;
    });
    app::recover_from_stream_error(*tray);
    ASSERT_EQ(streams(), 1u);
    EXPECT_TRUE(host->last()->released) << "the late stream records for nobody";
    EXPECT_FALSE(log.contains("开始录音失败"));
}

// A stall or a restart of the server is not a lost microphone: the chosen device stays, the
// recording goes on on it once the server is back, and the take holds what came before and
// after. Only a device the server no longer lists costs the choice; the recording then goes
// on from the default, after what came before all the same.
TEST_F(RecordingControlTest, AServerThatStallsOrGoesAwayKeepsTheDeviceAndTheAudio) {
    using platform::StreamFailure;
    struct Case {
        StreamFailure failure;
        bool device_listed;
        const char* goes_on_from;
        bool kept;
    } cases[] = {{StreamFailure::Stalled, true, "usb", true},
                 {StreamFailure::ServerGone, true, "usb", true},
                 {StreamFailure::ServerGone, false, "mic", false},
                 {StreamFailure::DeviceGone, true, "usb", true},
                 {StreamFailure::DeviceGone, false, "mic", false}};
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
        EXPECT_EQ(host->last()->device.id, c.goes_on_from);
        EXPECT_EQ(host->last()->config.sample_rate, 16000u);
        EXPECT_EQ(owner(), HotkeyAction::Toggle);
        EXPECT_TRUE(tray->recording);
        speak();
        auto job = event(HotkeyAction::Toggle, false);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->samples.size(), 3200u) << "the audio before the trouble and after it";
        EXPECT_EQ(settings::get_input_device(),
                  c.kept ? std::optional<std::string>("usb") : std::nullopt);
        voice_bar_event::VOICE_BAR_MODE = 0;
        window::close_voice_bar_window();
    }
}

// A server that is not back yet is waited for: the recording goes on once it answers, and a
// stop meanwhile hands over what came before.
TEST_F(RecordingControlTest, ARecordingWaitsForItsServerAndAStopMeanwhileKeepsTheTake) {
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back);
        start(HotkeyAction::Toggle);
        const size_t before = streams();
        speak();
        host->absent = true;
        host->last()->on_error(platform::StreamFailure::ServerGone, "server gone");
        app::recover_from_stream_error(*tray);
        // The recording looks for its server a few times, and opens nothing meanwhile.
        const int asked = host->default_calls;
        ASSERT_TRUE(test::wait_until([&] { return host->default_calls >= asked + 3; }))
            << "the recording does not look for its server";
        app::recover_from_stream_error(*tray);
        EXPECT_EQ(streams(), before);
        EXPECT_TRUE(window::is_voice_bar_open());
        EXPECT_TRUE(tray->recording);
        if (back) {
            host->absent = false;
            settled();
            EXPECT_EQ(streams(), before + 1);
            speak();
        }
        auto job = event(HotkeyAction::Toggle, false);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->samples.size(), back ? 3200u : 1600u);
        recorder::GlobalRecorder.get()->with([](auto& r) {
            r->wait_for_start();
            return true;
        });
        voice_bar_event::VOICE_BAR_MODE = 0;
        window::close_voice_bar_window();
    }
}

namespace {

// Feeds a tone into a pipe that the sound server reads as a microphone, 20 ms at a time in
// real time, and starts again on the pipe a restarted server makes.
class ToneFeeder {
public:
    explicit ToneFeeder(std::filesystem::path pipe) : pipe_(std::move(pipe)) {
        thread_ = std::thread([this] { run(); });
    }
    ~ToneFeeder() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> hz{440};

private:
    void run() {
        constexpr int RATE = 16000, kChunk = RATE / 50;
        double phase = 0;
        auto next = std::chrono::steady_clock::now();
        int fd = -1;
        while (!stop_) {
            if (fd < 0) {
                // Without a reader (no server) the pipe does not open.
                fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    next = std::chrono::steady_clock::now();
                    continue;
                }
            }
            int16_t chunk[kChunk];
            for (int16_t& sample : chunk) {
                sample = static_cast<int16_t>(16000 * std::sin(phase));
                phase += 2 * M_PI * hz / RATE;
            }
            if (::write(fd, chunk, sizeof chunk) < 0 && errno != EAGAIN) {
                ::close(fd);  // the server is gone
                fd = -1;
                continue;
            }
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        if (fd >= 0)
            ::close(fd);
    }

    std::filesystem::path pipe_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The recording control with the real recorder on a private PulseAudio server whose
// microphone is a pipe that the test feeds with a tone in real time.
class RecordingOnASoundServer : public RecordingControlTest {
protected:
    void SetUp() override {
        RecordingControlTest::SetUp();
        if (!pulse.ready())
            GTEST_SKIP() << "no PulseAudio server could be started here";
        // A write into the pipe of a server that is gone must not end the test.
        saved_sigpipe = std::signal(SIGPIPE, SIG_IGN);
        feeder.emplace(pipe);
        auto made = platform::linux_desktop::PulseAudioHost::create();
        ASSERT_TRUE(made) << made.error().chain();
        pulse_host = *made;
        recorder::GlobalRecorder.set(
            std::make_shared<core::Locked<std::unique_ptr<recorder::Recorder>>>(
                recorder::Recorder::create(pulse_host, recorder::OutputMute::Never)));
        *input_device_monitor::global_monitor().lock() =
            input_device_monitor::InputDeviceMonitor(pulse_host, clock);
    }
    void TearDown() override {
        recorder::GlobalRecorder.set(nullptr);
        if (pulse_host)
            pulse_host->shutdown();
        feeder.reset();
        if (saved_sigpipe)
            std::signal(SIGPIPE, saved_sigpipe);
        RecordingControlTest::TearDown();
    }
    // The main loop's tick, and whether `done` holds after it.
    bool tick_and_check(const std::function<bool()>& done) {
        app::recover_from_stream_error(*tray);
        return done();
    }
    template <typename F>
    auto with_recorder(F&& f) {
        return recorder::GlobalRecorder.get()->with([&](auto& r) { return f(*r); });
    }

    const std::filesystem::path pipe = test::home() / "microphone.pipe";
    test::PrivatePulse pulse{{"module-pipe-source source_name=test_tone file=" + pipe.string() +
                                  " format=s16le rate=16000 channels=1 "
                                  "source_properties=device.description=Test-Tone",
                              "module-null-sink sink_name=test_speaker"}};
    std::optional<ToneFeeder> feeder;
    void (*saved_sigpipe)(int) = nullptr;
    std::shared_ptr<platform::linux_desktop::PulseAudioHost> pulse_host;
};

// The tone's frequency from its zero crossings, between `from` and `to` seconds of a 16 kHz
// take.
double frequency(const std::vector<float>& samples, double from, double to) {
    const size_t first = static_cast<size_t>(from * 16000);
    const size_t last = std::min(samples.size(), static_cast<size_t>(to * 16000));
    int crossings = 0;
    for (size_t i = first + 1; i < last; ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return last > first ? crossings / 2.0 / (double(last - first) / 16000) : 0;
}

}  // namespace

// The server killed 1 s into a recording and back half a second later: the recording goes on
// on the chosen microphone, and the WAV the dictation saves holds the seconds after the
// restart (a higher tone) as well as those before.
TEST_F(RecordingOnASoundServer, ARestartMidRecordingKeepsTheTakesLaterSeconds) {
    settings::AppSettings document = settings::load();
    document.audio.input_device = "test_tone";
    ASSERT_TRUE(settings::save(document).has_value());
    test::LogLines log("sonvik::app");
    auto seen = [&] {
        std::string text;
        for (const auto& line : log.lines())
            text += line + "\n";
        return text;
    };
    // The take's length is bounded by what the clock says, not by what the sleeps meant: a
    // busy machine stretches each step.
    using Clock = std::chrono::steady_clock;
    const auto seconds_between = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double>(to - from).count();
    };
    const Clock::time_point began = Clock::now();
    start(HotkeyAction::Toggle);
    ASSERT_TRUE(with_recorder([](recorder::Recorder& r) { return r.is_recording(); }));

    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Clock::time_point killed = Clock::now();
    pulse.kill();
    // The pipe is the server's, which makes it anew when it starts.
    std::filesystem::remove(pipe);
    ASSERT_TRUE(test::wait_until([&] {
        return tick_and_check([&] {
            return log.contains("WARN 录音流中断，已录下的音频保留，音频服务器恢复后继续录音");
        });
    })) << seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    feeder->hz = 880;
    const Clock::time_point restarted = Clock::now();
    ASSERT_TRUE(pulse.restart());
    ASSERT_TRUE(test::wait_until([&] {
        return tick_and_check([&] { return log.contains("INFO 音频服务器已恢复，继续录音"); });
    })) << seen();
    const Clock::time_point resumed = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto job = event(HotkeyAction::Toggle, false);
    const Clock::time_point stopped = Clock::now();
    ASSERT_TRUE(job);
    EXPECT_EQ(settings::get_input_device(), "test_tone");
    ASSERT_EQ(job->sample_rate, 16000u);

    auto saved = recorder::write_16k_samples_to_path_with_temp_fallback(
        job->samples, recorder::record_path_in_recordings_dir());
    ASSERT_TRUE(saved) << saved.error().chain();
    auto audio = wav::read_mono(*saved);
    ASSERT_TRUE(audio) << audio.error().chain();
    const double seconds = double(audio->samples.size()) / 16000;
    // The second before the kill and the seconds after the restart, and nothing for the time
    // the server was away.
    EXPECT_GT(seconds, seconds_between(resumed, stopped) + 0.5)
        << "only what came after the restart";
    EXPECT_LT(seconds, seconds_between(began, killed) + seconds_between(restarted, stopped) + 0.3);
    EXPECT_NEAR(frequency(audio->samples, 0.2, 0.8), 440, 20);
    EXPECT_NEAR(frequency(audio->samples, seconds - 1.5, seconds - 0.1), 880, 20)
        << "the seconds after the restart";
}

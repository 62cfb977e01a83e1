// The real recorder on the sound server's host against the private PulseAudio server that
// tests/integration/recorder_pulse.sh starts; skipped without it.
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "input_device_monitor/input_device_monitor.h"
#include "permissions/permissions.h"
#include "platform/linux/pulse_audio_host.h"
#include "recorder/recorder.h"
#include "settings/settings.h"
#include "support/fake_audio_host.h"
#include "support/wait.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using recorder::Recorder;

namespace {

void pause_for(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Runs a command to its end; its standard output, or none when it failed.
std::optional<std::string> run(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(5000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed().toStdString();
}

// The loudest 100 ms window (RMS) of a recording.
float loudest_window(const recorder::RawRecording& raw) {
    const size_t window = std::max<size_t>(raw.sample_rate / 10, 1);
    float loudest = 0.0f;
    for (size_t first = 0; first + window <= raw.samples.size(); first += window) {
        double sum = 0.0;
        for (size_t i = first; i < first + window; ++i)
            sum += raw.samples[i] * raw.samples[i];
        loudest = std::max(loudest, static_cast<float>(std::sqrt(sum / window)));
    }
    return loudest;
}

bool lists(platform::AudioHost& host, const std::string& id) {
    auto devices = host.input_devices();
    return devices && std::any_of(devices->begin(), devices->end(),
                                  [&](const platform::AudioInputDevice& d) { return d.id == id; });
}

// The default sink's mute as the server reports it ("yes" or "no").
std::string sink_mute() {
    return run("pactl", {"get-sink-mute", "@DEFAULT_SINK@"}).value_or("unknown");
}

// The real host, telling when one of its streams has started capturing, and keeping each
// stream from being dropped (its recording from ending) until `release` is set, for at most
// 10 s.
class StartWatchingHost final : public platform::AudioHost {
public:
    explicit StartWatchingHost(std::shared_ptr<platform::AudioHost> real)
        : real_(std::move(real)) {}

    std::atomic<bool> started{false};
    std::atomic<bool> release{false};

    core::Result<std::vector<platform::AudioInputDevice>> input_devices() override {
        return real_->input_devices();
    }
    std::optional<platform::AudioInputDevice> default_input_device() override {
        return real_->default_input_device();
    }
    core::Result<platform::AudioInputConfig> default_input_config(
        const platform::AudioInputDevice& device) override {
        return real_->default_input_config(device);
    }
    core::Result<std::unique_ptr<platform::AudioInputStream>> build_input_stream(
        const platform::AudioInputDevice& device, const platform::AudioInputConfig& config,
        platform::CaptureCallback on_data, platform::StreamErrorCallback on_error) override {
        auto stream =
            real_->build_input_stream(device, config, std::move(on_data), std::move(on_error));
        if (!stream)
            return stream;
        return std::make_unique<Watched>(std::move(*stream), started, release);
    }

private:
    struct Watched final : platform::AudioInputStream {
        Watched(std::unique_ptr<platform::AudioInputStream> inner, std::atomic<bool>& flag,
                std::atomic<bool>& release)
            : inner(std::move(inner)), flag(flag), release(release) {}
        ~Watched() override {
            test::wait_until([this] { return release.load(); });
        }
        core::Status start() override {
            auto ok = inner->start();
            flag = ok.has_value();
            return ok;
        }
        std::unique_ptr<platform::AudioInputStream> inner;
        std::atomic<bool>& flag;
        std::atomic<bool>& release;
    };
    std::shared_ptr<platform::AudioHost> real_;
};

class RecorderPulse : public testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("SONVIK_TEST_PULSE"))
            GTEST_SKIP() << "needs the PulseAudio server of tests/integration/recorder_pulse.sh";
        speech = std::getenv("SONVIK_TEST_SPEECH_WAV");
        ASSERT_NE(speech, nullptr);
        test::install_memory_key_store();
        platform::linux_desktop::install_pulse_audio_host();
        recorder = Recorder::create();
    }

    // Records while the speech is played into `sink`; the start's fallback flag goes to
    // `fell_back`. With `may_be_empty`, a recording that yields nothing is no failure: a
    // microphone over a null sink that nothing plays into was seen to deliver no samples at all
    // on a busy machine, which is as good as silence for a check that it heard nothing.
    recorder::RawRecording record_speech(const std::optional<std::string>& device,
                                         const QString& sink, bool& fell_back,
                                         bool may_be_empty = false) {
        auto started = recorder->start(device);
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().chain());
        if (!started)
            return {};
        fell_back = *started;
        pause_for(200);
        // Capture runs on the connection's thread meanwhile.
        EXPECT_TRUE(run("paplay", {"-d", sink, speech}).has_value());
        pause_for(200);
        auto taken = recorder->stop_and_take_raw();
        if (!taken && may_be_empty)
            return {};
        EXPECT_TRUE(taken.has_value())
            << (taken ? "" : taken.error().chain()) << ", recording "
            << device.value_or("the default") << " while " << sink.toStdString() << " played";
        return taken ? std::move(*taken) : recorder::RawRecording{};
    }

    const char* speech = nullptr;
    std::unique_ptr<Recorder> recorder;
};

}  // namespace

TEST_F(RecorderPulse, DefaultDeviceIsTheServersDefaultSource) {
    bool fell_back = true;
    auto raw = record_speech(std::nullopt, "ci_speaker", fell_back);
    EXPECT_FALSE(fell_back);
    EXPECT_EQ(raw.sample_rate, 16000u);
    EXPECT_GT(loudest_window(raw), 0.05f);

    // The server's default, not the first source it lists (ci_mic), as its event tells.
    ASSERT_TRUE(run("pactl", {"set-default-source", "ci_mic2"}));
    ASSERT_TRUE(test::wait_until([] {
        auto device = platform::default_audio_host()->default_input_device();
        return device && device->id == "ci_mic2";
    }));
    raw = record_speech(std::nullopt, "ci_speaker2", fell_back);
    ASSERT_TRUE(run("pactl", {"set-default-source", "ci_mic"}));
    EXPECT_EQ(raw.sample_rate, 48000u);
    EXPECT_GT(loudest_window(raw), 0.05f);
}

TEST_F(RecorderPulse, NamedDeviceRecordsOnlyItsOwnAudio) {
    bool fell_back = true;
    auto raw = record_speech("CI-Microphone-2", "ci_speaker2", fell_back);
    EXPECT_FALSE(fell_back);
    EXPECT_EQ(raw.sample_rate, 48000u);
    EXPECT_GT(loudest_window(raw), 0.05f);
    // Recorded for about a second and a half, give or take the stream's start.
    EXPECT_GT(raw.samples.size(), 48000u);

    raw = record_speech("CI-Microphone-2", "ci_speaker", fell_back);
    EXPECT_LT(loudest_window(raw), 0.01f);
}

TEST_F(RecorderPulse, MissingDeviceFallsBackToTheDefault) {
    bool fell_back = false;
    auto raw = record_speech("CI-Microphone-9", "ci_speaker", fell_back);
    EXPECT_TRUE(fell_back);
    EXPECT_EQ(raw.sample_rate, 16000u);
    EXPECT_GT(loudest_window(raw), 0.05f);
}

TEST_F(RecorderPulse, UnloadedDeviceRaisesTheStreamError) {
    auto sink = run("pactl", {"load-module", "module-null-sink", "sink_name=ci_speaker3",
                              "rate=16000", "channels=1"});
    ASSERT_TRUE(sink);
    auto source = run(
        "pactl", {"load-module", "module-remap-source", "master=ci_speaker3.monitor",
                  "source_name=ci_mic3", "source_properties=device.description=CI-Microphone-3"});
    ASSERT_TRUE(source);
    // The server's event brings the new source into the list.
    ASSERT_TRUE(test::wait_until([] { return lists(*platform::default_audio_host(), "ci_mic3"); }));

    auto started = recorder->start("CI-Microphone-3");
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    EXPECT_FALSE(*started);
    pause_for(300);
    EXPECT_FALSE(recorder->stream_error());

    // The stream is never moved to another source: it fails with its own.
    ASSERT_TRUE(run("pactl", {"unload-module", QString::fromStdString(*source)}));
    EXPECT_TRUE(test::wait_until([&] { return recorder->stream_error(); }));
    EXPECT_TRUE(recorder->is_recording());
    EXPECT_TRUE(recorder->stop_and_discard().has_value());
    run("pactl", {"unload-module", QString::fromStdString(*sink)});
}

TEST_F(RecorderPulse, DeviceThatStopsDeliveringRaisesTheStreamError) {
    platform::linux_desktop::PulseAudioHost::Options options;
    options.silence_limit = std::chrono::milliseconds(800);
    auto host = platform::linux_desktop::PulseAudioHost::create(options);
    ASSERT_TRUE(host) << host.error().chain();
    recorder = Recorder::create(*host);
    auto started = recorder->start("CI-Microphone-2");
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    pause_for(1200);
    EXPECT_FALSE(recorder->stream_error());

    // A suspended source still exists but sends nothing, like a device that went dead.
    ASSERT_TRUE(run("pactl", {"suspend-source", "ci_mic2", "1"}));
    QElapsedTimer waited;
    waited.start();
    test::wait_until([&] { return recorder->stream_error(); });
    const qint64 noticed_after = waited.elapsed();
    ASSERT_TRUE(run("pactl", {"suspend-source", "ci_mic2", "0"}));
    EXPECT_TRUE(recorder->stream_error());
    EXPECT_LT(noticed_after, 2000);
    EXPECT_TRUE(recorder->stop_and_discard().has_value());
}

// The probe records for nobody: with muting on, the speakers stay as they are, and a
// dictation started while the probe records puts back the state from before it.
TEST_F(RecorderPulse, TheMicrophoneProbeNeverMutesTheOutput) {
    settings::AppSettings settings = settings::load();
    settings.audio.auto_mute_output_during_recording = true;
    ASSERT_TRUE(settings::save(settings).has_value());
    ASSERT_EQ(sink_mute(), "Mute: no");

    auto host = std::make_shared<StartWatchingHost>(platform::default_audio_host());
    // The speakers as the server reports them, over and over, each answer with the time it
    // came, until the dictation has started.
    using SteadyClock = std::chrono::steady_clock;
    std::atomic<bool> dictation_started{false};
    std::vector<std::pair<SteadyClock::time_point, std::string>> answers;
    std::atomic<size_t> answered{0};
    std::thread watcher([&] {
        while (!dictation_started) {
            std::string mute = sink_mute();
            answers.emplace_back(SteadyClock::now(), std::move(mute));
            ++answered;
        }
    });
    EXPECT_TRUE(test::wait_until([&] { return answered > 0; }));
    std::atomic<bool> probe_done{false};
    std::thread probe([&] {
        permissions::request_microphone_permission(host);
        probe_done = true;
    });
    test::wait_until([&] { return host->started || probe_done; });
    const bool probe_recorded = host->started;

    // The probe's recording goes on until the dictation has started, however slow the
    // machine: its stream is held until then.
    auto dictation = Recorder::create();
    const bool overlapped = !probe_done;
    const auto dictation_start = SteadyClock::now();
    auto started = dictation->start(std::nullopt);
    const std::string while_dictating = sink_mute();
    host->release = true;
    dictation_started = true;
    watcher.join();
    std::vector<std::string> during_probe;
    for (const auto& [at, mute] : answers)
        if (at < dictation_start)
            during_probe.push_back(mute);
    probe.join();
    pause_for(300);
    EXPECT_TRUE(dictation->stop_and_take_raw().has_value());
    const std::string after = sink_mute();

    settings.audio.auto_mute_output_during_recording.reset();
    ASSERT_TRUE(settings::save(settings).has_value());
    ASSERT_TRUE(run("pactl", {"set-sink-mute", "@DEFAULT_SINK@", "0"}));

    EXPECT_TRUE(probe_recorded);
    EXPECT_TRUE(overlapped);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    EXPECT_EQ(std::count(during_probe.begin(), during_probe.end(), "Mute: no"),
              static_cast<std::ptrdiff_t>(during_probe.size()));
    EXPECT_EQ(while_dictating, "Mute: yes");
    EXPECT_EQ(after, "Mute: no");
}

TEST_F(RecorderPulse, DeviceListShowsTheMicrophones) {
    auto devices = input_device_monitor::force_refresh();
    EXPECT_EQ(test::labels(devices),
              (std::vector<std::string>{"CI-Microphone", "CI-Microphone-2"}));
}

namespace {

// A null sink and a microphone over its monitor, unloaded when the test ends.
class ExtraMicrophone {
public:
    ExtraMicrophone(const std::string& sink, const std::string& source,
                    const std::string& description, const QStringList& format = {}) {
        QStringList sink_args{"load-module", "module-null-sink",
                              QString::fromStdString("sink_name=" + sink)};
        sink_args += format.isEmpty() ? QStringList{"rate=16000", "channels=1"} : format;
        sink_ = run("pactl", sink_args);
        QStringList source_args{"load-module", "module-remap-source",
                                QString::fromStdString("master=" + sink + ".monitor"),
                                QString::fromStdString("source_name=" + source)};
        source_args += format;
        source_args +=
            QString::fromStdString("source_properties=device.description='" + description + "'");
        source_ = run("pactl", source_args);
        loaded = sink_ && source_ &&
                 test::wait_until([&] { return lists(*platform::default_audio_host(), source); });
    }
    ~ExtraMicrophone() {
        for (const auto& module : {source_, sink_})
            if (module)
                run("pactl", {"unload-module", QString::fromStdString(*module)});
    }
    bool loaded = false;

private:
    std::optional<std::string> sink_, source_;
};

}  // namespace

// Anyone near can name a Bluetooth or network device like the user's microphone: the two are
// listed apart, and the one chosen is the one recorded.
TEST_F(RecorderPulse, ADeviceWithTheDescriptionOfAnotherIsShownApartAndNeverRecordedForIt) {
    ExtraMicrophone twin("ci_speaker_twin", "ci_mic_twin", "CI-Microphone-2");
    ASSERT_TRUE(twin.loaded);
    auto devices = input_device_monitor::force_refresh();
    EXPECT_EQ(test::labels(devices),
              (std::vector<std::string>{"CI-Microphone", "CI-Microphone-2 (ci_mic2)",
                                        "CI-Microphone-2 (ci_mic_twin)"}));

    // What the menus save for each of the two is what is recorded.
    bool fell_back = true;
    auto raw = record_speech("ci_mic2", "ci_speaker2", fell_back);
    EXPECT_FALSE(fell_back);
    EXPECT_GT(loudest_window(raw), 0.05f);
    raw = record_speech("ci_mic_twin", "ci_speaker_twin", fell_back);
    EXPECT_FALSE(fell_back);
    EXPECT_GT(loudest_window(raw), 0.05f);
    raw = record_speech("ci_mic_twin", "ci_speaker2", fell_back, /*may_be_empty=*/true);
    EXPECT_LT(loudest_window(raw), 0.01f) << "recorded from the device of the same description";

    // A choice saved by description, as older settings hold it, is still found.
    raw = record_speech("CI-Microphone", "ci_speaker", fell_back);
    EXPECT_FALSE(fell_back);
    EXPECT_GT(loudest_window(raw), 0.05f);
}

TEST_F(RecorderPulse, DirectionControlsInADescriptionAreShownInert) {
    ExtraMicrophone odd("ci_speaker_odd", "ci_mic_odd", "\u202egnp.evil-mic");
    ASSERT_TRUE(odd.loaded);
    auto devices = input_device_monitor::force_refresh();
    EXPECT_EQ(
        test::labels(devices),
        (std::vector<std::string>{"<U+202E>gnp.evil-mic", "CI-Microphone", "CI-Microphone-2"}));
}

// A source that gives unsigned 8-bit samples records like any other, as the onboarding's
// check promises.
TEST_F(RecorderPulse, AnUnsignedEightBitSourceIsRecorded) {
    ExtraMicrophone u8("ci_speaker_u8", "ci_mic_u8", "CI-Microphone-U8",
                       {"format=u8", "rate=8000", "channels=1"});
    ASSERT_TRUE(u8.loaded);
    platform::AudioInputDevice device{"ci_mic_u8", "CI-Microphone-U8"};
    auto config = platform::default_audio_host()->default_input_config(device);
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_EQ(config->format, platform::SampleFormat::U8);
    bool fell_back = true;
    auto raw = record_speech("ci_mic_u8", "ci_speaker_u8", fell_back);
    EXPECT_FALSE(fell_back);
    EXPECT_EQ(raw.sample_rate, 8000u);
    EXPECT_GT(loudest_window(raw), 0.05f);
}

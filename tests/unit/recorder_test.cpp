/*
 * Checks the path from raw device bytes to a finished recording without any sound hardware. The
 * mixing and ring buffer tests call those parts directly with small, hand-worked inputs. The
 * recorder tests drive a real recorder on a fake audio host: a test sets the host's devices,
 * configuration and failures, starts the recorder, pushes audio or errors through the fake
 * stream's callbacks, and then looks at what the stop hands over, the waveform and the error flag.
 * Host settings last from one start to the next within a test, so their order matters.
 */
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/workers.h"
#include "recorder/mono_mix.h"
#include "recorder/recorder.h"
#include "recorder/resample.h"
#include "recorder/ring_buffer.h"
#include "support/fake_audio_host.h"
#include "support/threads.h"
#include "support/wait.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using platform::SampleFormat;
using recorder::Recorder;
using recorder::RingBuffer;
using test::fake_device;
using test::FakeAudioHost;

namespace {

// Copies the values' memory as it stands, so samples are in the machine's own byte order and
// several channels are interleaved just as the list gives them.
template <typename T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
    std::vector<std::byte> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::vector<float> constant(size_t count, float value) {
    return std::vector<float>(count, value);
}

}  // namespace

// Integer samples are divided by the size of their negative extreme, so -128 gives exactly -1 and
// 64 gives 64/128 = 0.5. The largest 32-bit value falls just short of 1 but rounds to 1.0f as a
// float. Float samples pass through unclamped, which is why -2.0 is expected back.
TEST(MonoMix, ConvertsEachFormatAndAveragesFrames) {
    EXPECT_EQ(recorder::to_mono(bytes_of<int8_t>({-128, 64}), SampleFormat::I8, 1),
              (std::vector<float>{-1.0f, 0.5f}));
    EXPECT_EQ(recorder::to_mono(bytes_of<int32_t>({2147483647, -1073741824}), SampleFormat::I32, 1),
              (std::vector<float>{1.0f, -0.5f}));
    EXPECT_EQ(recorder::to_mono(bytes_of<float>({0.25f, -2.0f}), SampleFormat::F32, 1),
              (std::vector<float>{0.25f, -2.0f}));
    // Unsigned 8-bit is centred on 128, as the server's other formats are on 0.
    EXPECT_EQ(recorder::to_mono(bytes_of<uint8_t>({0, 128, 192, 255}), SampleFormat::U8, 1),
              (std::vector<float>{-1.0f, 0.0f, 0.5f, 127.0f / 128.0f}));

    // Two interleaved frames: the first averages 32767/32768 with -1, which leaves about -0.000015
    // and not zero, since the positive end of the range is one step shorter. The second averages
    // two samples of 0.5.
    const auto stereo =
        recorder::to_mono(bytes_of<int16_t>({32767, -32768, 16384, 16384}), SampleFormat::I16, 2);
    ASSERT_EQ(stereo.size(), 2u);
    EXPECT_FLOAT_EQ(stereo[0], (32767.0f / 32768.0f - 1.0f) / 2.0f);
    EXPECT_FLOAT_EQ(stereo[1], 0.5f);
}

TEST(MonoMix, ShortTrailingGroupIsStillDividedByTheChannelCount) {
    // Three channels, four samples: one full frame and a group of one.
    const auto mono =
        recorder::to_mono(bytes_of<float>({0.3f, 0.6f, 0.9f, 0.9f}), SampleFormat::F32, 3);
    // The full frame gives (0.3 + 0.6 + 0.9) / 3 = 0.6. The lone 0.9 is divided by three as well
    // and gives 0.3: the channels it lacks count as silence.
    ASSERT_EQ(mono.size(), 2u);
    EXPECT_FLOAT_EQ(mono[0], 0.6f);
    EXPECT_FLOAT_EQ(mono[1], 0.3f);
}

TEST(MonoMix, TheServersFormatsAreSupported) {
    for (auto f : {SampleFormat::I8, SampleFormat::U8, SampleFormat::I16, SampleFormat::I32,
                   SampleFormat::F32})
        EXPECT_TRUE(recorder::is_supported_format(f)) << platform::sample_format_name(f);
    for (auto f : {SampleFormat::I64, SampleFormat::U16, SampleFormat::U32, SampleFormat::U64,
                   SampleFormat::F64, SampleFormat::Unknown})
        EXPECT_FALSE(recorder::is_supported_format(f)) << platform::sample_format_name(f);
}

TEST(RingBufferTest, HoldsTwoSecondsAtTheDeviceRate) {
    // The capacity is twice the rate. A ring made without a rate holds nothing, yet still answers
    // with as many zeros as it is asked for, so a caller gets the length it expects before the
    // first recording.
    EXPECT_EQ(RingBuffer(48000).capacity(), 96000u);
    EXPECT_EQ(RingBuffer(44100).capacity(), 88200u);
    EXPECT_EQ(RingBuffer().capacity(), 0u);
    EXPECT_EQ(RingBuffer().amplitudes(32), constant(32, 0.0f));
    EXPECT_TRUE(RingBuffer(16000).amplitudes(0).empty());
    EXPECT_EQ(RingBuffer(16000).amplitudes(32), constant(32, 0.0f));
}

TEST(RingBufferTest, FillsFromTheRight) {
    for (uint32_t rate : {16000u, 44100u, 48000u}) {
        RingBuffer ring(rate);
        // Half a second is a quarter of the two-second ring, so it fills the last 8 of 32 buckets
        // and leaves 24 at zero. At 44100 Hz a bucket is 88200 / 32 = 2756.25 samples, so this
        // also covers bucket edges that fall between samples.
        ring.write(constant(rate / 2, 0.5f));  // half a second
        const auto values = ring.amplitudes(32);
        for (int i = 0; i < 24; ++i)
            EXPECT_EQ(values[i], 0.0f) << rate << " bucket " << i;
        for (int i = 24; i < 32; ++i)
            EXPECT_NEAR(values[i], 0.5f, 1e-5) << rate << " bucket " << i;
    }
}

TEST(RingBufferTest, WrapsKeepingTimeOrderOldestLeft) {
    RingBuffer ring(100);  // 200 samples
    ring.write(constant(100, 0.25f));
    ring.write(constant(100, 0.75f));
    EXPECT_EQ(ring.amplitudes(2), (std::vector<float>{0.25f, 0.75f}));
    ring.write(constant(100, 1.0f));  // the 0.25 second is overwritten
    EXPECT_EQ(ring.amplitudes(2), (std::vector<float>{0.75f, 1.0f}));
    // The write position counts every sample since the ring was made and is not wrapped to the
    // capacity: 300 here, where the slot in the 200-sample ring would be 100.
    EXPECT_EQ(ring.write_pos(), 300u);

    // RMS of a square wave of ±0.5 is 0.5.
    RingBuffer square(100);
    // The samples cancel out in a plain mean, which would show a loud signal as silence; only a
    // measure that ignores the sign gives 0.5 in all four buckets of 50 samples.
    std::vector<float> wave;
    for (int i = 0; i < 200; ++i)
        wave.push_back(i % 2 ? 0.5f : -0.5f);
    square.write(wave);
    for (float v : square.amplitudes(4))
        EXPECT_NEAR(v, 0.5f, 1e-6);
}

// Gives each test a fresh recorder on a fake host with four microphones, the first being the
// default. Nothing is recording until a test starts it.
class RecorderTest : public testing::Test {
protected:
    void SetUp() override {
        test::install_memory_key_store();
        host = std::make_shared<FakeAudioHost>();
        // One device has no name and two share one, which the device choice test needs to show
        // which of the equal names wins.
        host->devices = {fake_device("mic-a", "USB Mic"), fake_device("mic-b", std::nullopt),
                         fake_device("mic-c", "Desk Mic"), fake_device("mic-d", "Desk Mic")};
        host->default_device = host->devices[0];
        recorder = Recorder::create(host);
    }

    // Starts on the default device and feeds `samples` (16 kHz mono float).
    void record(const std::vector<float>& samples) {
        // The configuration stays on the host after this call, so a later start in the same test
        // also runs at 16 kHz mono unless the test sets another.
        host->config = {16000, 1, SampleFormat::F32};
        ASSERT_TRUE(recorder->start(std::nullopt).has_value());
        FakeAudioHost::feed(*host->last(), samples);
    }

    // Shared with the recorder, so what a test changes here between two starts is what the next
    // start meets.
    std::shared_ptr<FakeAudioHost> host;
    std::unique_ptr<Recorder> recorder;
};

namespace {

// The processor time the calling thread spends in `work`, however busy the machine is.
std::chrono::nanoseconds thread_cpu_time(const std::function<void()>& work) {
    // This clock advances only while the calling thread runs, so waiting and other threads' work
    // are left out. Work that is handed to another thread would therefore not be measured.
    auto now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto began = now();
    work();
    return now() - began;
}

// Whether a thread of this process goes by `name` (cut to the 15 characters Linux keeps).
bool thread_named(std::string name) {
    // Without the cut a longer name could never match: "resampler-kernels" has 17 characters and
    // shows up as "resampler-kerne".
    name.resize(std::min<size_t>(name.size(), 15));
    // With an error code, a directory that cannot be opened yields an empty listing, and so the
    // answer false, instead of an exception.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A thread may end between the listing and this read; the read then fails and the entry is
        // passed over.
        if (std::getline(comm, line) && line == name)
            return true;
    }
    return false;
}

}  // namespace

// The first stop at a device rate would otherwise work out the resampler's kernels itself,
// which costs its thread far more than making a resampler whose kernels are ready.
TEST_F(RecorderTest, StartAtADeviceRateWorksOutTheResamplerKernelsAhead) {
    // The cold figure means something only if the kernels for 44100 are not ready, so another rate
    // is prepared first. It is prepared again afterwards because the cold measurement has itself
    // just worked out those for 44100.
    recorder::SincResampler::prepare(48000);
    const auto cold = thread_cpu_time([] { (void)recorder::SincResampler::create(44100); });
    recorder::SincResampler::prepare(48000);

    host->config = {44100, 2, SampleFormat::I16};
    ASSERT_TRUE(recorder->start(std::nullopt).has_value());
    // Until the work that the start set off has come and gone, or a time limit passes.
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // Not seeing the thread can mean that it has not started yet or that it has finished, so
        // the loop ends early only after it was seen once. If it comes and goes between two looks,
        // the loop runs to its deadline and the timing below still decides.
        const bool running = thread_named("resampler-kernels");
        seen = seen || running;
        if (seen && !running)
            break;
        std::this_thread::yield();
    }
    const auto ready = thread_cpu_time([] { (void)recorder::SincResampler::create(44100); });
    // Comparing the two figures with each other, by a factor of ten, keeps the check independent
    // of how fast the machine is.
    EXPECT_LT(ready * 10, cold) << "ready " << ready.count() << " ns, cold " << cold.count()
                                << " ns";
    EXPECT_TRUE(recorder->stop_and_discard().has_value());
}

TEST_F(RecorderTest, IdleRecorder) {
    EXPECT_FALSE(recorder->is_recording());
    EXPECT_EQ(recorder->sample_rate(), 0u);
    EXPECT_FALSE(recorder->stream_error());
    // Taking a recording that does not exist is an error, while discarding one succeeds, so a
    // caller may discard without asking first whether anything is running.
    auto taken = recorder->stop_and_take_raw();
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().top(), "无录音数据");
    EXPECT_TRUE(recorder->stop_and_discard().has_value());
    EXPECT_EQ(recorder->get_recent_amplitudes(32), constant(32, 0.0f));
    EXPECT_TRUE(recorder->get_recent_amplitudes(0).empty());
}

TEST_F(RecorderTest, RecordsAndHandsOverTheSamplesWithTheRate) {
    host->config = {44100, 2, SampleFormat::I16};
    auto started = recorder->start(std::nullopt);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(*started);
    EXPECT_TRUE(recorder->is_recording());
    auto stream = host->last();
    EXPECT_EQ(stream->device.id, "mic-a");
    EXPECT_EQ(stream->config.channels, 2);
    // Two stereo frames: (0.5 + 0.5) / 2 = 0.5 and (-0.5 + 0) / 2 = -0.25, the two mono samples
    // expected below.
    const auto frames = bytes_of<int16_t>({16384, 16384, -16384, 0});
    stream->on_data(frames);

    auto taken = recorder->stop_and_take_raw();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->sample_rate, 44100u);
    EXPECT_EQ(taken->samples, (std::vector<float>{0.5f, -0.25f}));
    EXPECT_TRUE(stream->released);
    EXPECT_FALSE(recorder->is_recording());
    // The waveform survives the stop; the samples do not.
    EXPECT_GT(recorder->get_recent_amplitudes(32).back(), 0.0f);
    EXPECT_EQ(recorder->stop_and_take_raw().error().top(), "无录音数据");
}

TEST_F(RecorderTest, DiscardDropsTheSamples) {
    record(constant(1600, 0.5f));
    auto stream = host->last();
    EXPECT_TRUE(recorder->stop_and_discard().has_value());
    EXPECT_TRUE(stream->released);
    // The second recording gets no audio, so leftovers of the first would show up here. A
    // recording without samples is reported as an error, not as an empty result.
    ASSERT_TRUE(recorder->start(std::nullopt).has_value());
    EXPECT_EQ(recorder->stop_and_take_raw().error().top(), "无录音数据");
}

TEST_F(RecorderTest, SecondStartIsRefusedAndTheFirstStreamKeepsRunning) {
    record(constant(160, 0.5f));
    auto second = recorder->start(std::nullopt);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().top(), "已在录音中");
    EXPECT_EQ(host->streams.size(), 1u);
    EXPECT_FALSE(host->last()->released);
    FakeAudioHost::feed(*host->last(), constant(160, 0.5f));
    // 160 samples from before the refused start and 160 from after it: the refusal neither cleared
    // the buffer nor cut the stream off.
    EXPECT_EQ(recorder->stop_and_take_raw()->samples.size(), 320u);
}

TEST_F(RecorderTest, DeviceChoice) {
    struct Case {
        std::optional<std::string> preferred;
        bool listing_fails;
        std::string expected_id;
        bool expected_fallback;
    };
    // The fallback flag tells that a named device was not used. It stays false when no name was
    // given, and a listing that fails counts as a name not found, not as a failed start.
    const std::vector<Case> cases = {
        {std::nullopt, false, "mic-a", false},
        {"Desk Mic", false, "mic-c", false},  // the first of two with that name
        {"desk mic", false, "mic-a", true},   // names match case-sensitively
        {"Desk Mic ", false, "mic-a", true},  // and without trimming
        {"Gone", false, "mic-a", true},
        {"Desk Mic", true, "mic-a", true},  // cannot list: default
    };
    for (const Case& c : cases) {
        host->listing_fails = c.listing_fails;
        auto started = recorder->start(c.preferred);
        ASSERT_TRUE(started.has_value()) << c.preferred.value_or("<none>");
        EXPECT_EQ(*started, c.expected_fallback) << c.preferred.value_or("<none>");
        EXPECT_EQ(host->last()->device.id, c.expected_id) << c.preferred.value_or("<none>");
        // Needed before the next case, since a start is refused while a recording runs.
        ASSERT_TRUE(recorder->stop_and_discard().has_value());
    }
}

// Once the quit has begun no thread starts: a start then fails at once, where it used to
// leave whoever waited for it (the start-up's microphone probe) waiting for good.
TEST_F(RecorderTest, AStartOnceTheQuitHasBegunFailsAtOnce) {
    host->config = {16000, 1, SampleFormat::F32};
    const pid_t child = test::fork_when_others_sleep();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The quit ends the run's workers for good: that is done in a process of its own.
        (void)core::workers().stop_all(std::chrono::steady_clock::now());
        // The child answers through its exit status, because a failed expectation recorded in its
        // copy of the test's memory would not reach the parent.
        auto started = recorder->start(std::nullopt);
        ::_exit(!started && started.error().top() == "录音已停止" ? 0 : 1);
    }
    int status = 0;
    // Polls without blocking, so a start that hangs in the child cannot hang this test. The
    // successful call also reaps the child; otherwise it is killed and reaped below.
    const bool ended =
        test::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the start waited for a thread that never started";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the start did not fail as a stopped recording";
}

TEST_F(RecorderTest, FailuresBeforeTheStreamKeepThePreviousWaveform) {
    record(constant(8000, 0.5f));
    ASSERT_TRUE(recorder->stop_and_take_raw().has_value());
    const auto before = recorder->get_recent_amplitudes(32);
    ASSERT_GT(before.back(), 0.0f);

    // The stream has already been stopped; its late error serves to raise the flag, so that the
    // failing start can be seen to clear it.
    host->streams.back()->on_error(platform::StreamFailure::DeviceGone, "device gone");
    ASSERT_TRUE(recorder->stream_error());
    host->default_device.reset();
    // The missing name falls back to the default device, and it is the lack of that default which
    // makes the start fail.
    auto no_default = recorder->start("Missing");
    ASSERT_FALSE(no_default.has_value());
    EXPECT_EQ(no_default.error().top(), "未找到默认输入设备");
    EXPECT_FALSE(recorder->stream_error());  // cleared even though the start failed

    host->default_device = host->devices[0];
    host->config_fails = true;
    auto no_config = recorder->start(std::nullopt);
    ASSERT_FALSE(no_config.has_value());
    EXPECT_EQ(no_config.error().top(), "无法获取默认输入配置");
    // The top is the recorder's own message alone; the chain adds the host's cause after it.
    EXPECT_EQ(no_config.error().chain(), "无法获取默认输入配置: fake: no config");
    EXPECT_FALSE(recorder->is_recording());
    EXPECT_EQ(recorder->get_recent_amplitudes(32), before);
}

TEST_F(RecorderTest, FailuresFromTheStreamOnLeaveASilentRing) {
    struct Case {
        SampleFormat format;
        bool build_fails;
        bool start_fails;
        std::string top;
    };
    // A format that cannot be mixed is refused by name, a failed build passes the host's error on
    // as it is, and a failed stream start gets the recorder's own message on top.
    const std::vector<Case> cases = {
        {SampleFormat::U16, false, false, "不支持的采样格式: U16"},
        {SampleFormat::F64, false, false, "不支持的采样格式: F64"},
        {SampleFormat::F32, true, false, "fake: cannot build"},
        {SampleFormat::F32, false, true, "启动输入流失败"},
    };
    for (const Case& c : cases) {
        // Puts a waveform in place in every round, so that the silence expected below can only
        // come from the failed start. It also sets a working configuration again after the
        // previous case.
        record(constant(8000, 0.5f));
        ASSERT_TRUE(recorder->stop_and_take_raw().has_value());
        const size_t built = host->streams.size();
        host->config = {48000, 1, c.format};
        host->build_fails = c.build_fails;
        host->start_fails = c.start_fails;
        auto started = recorder->start(std::nullopt);
        ASSERT_FALSE(started.has_value()) << c.top;
        EXPECT_EQ(started.error().top(), c.top);
        EXPECT_FALSE(recorder->is_recording());
        EXPECT_EQ(recorder->get_recent_amplitudes(32), constant(32, 0.0f)) << c.top;
        if (c.start_fails) {
            // The stream had been built before its start failed, so it must also be let go, or the
            // device would stay in use with nothing recording.
            ASSERT_EQ(host->streams.size(), built + 1);
            EXPECT_TRUE(host->last()->released);
        }
        // The next round's first recording has to succeed, so the failures are switched off again.
        host->build_fails = host->start_fails = false;
    }
}

TEST_F(RecorderTest, AudioFromBeforeTheStartFinishedIsOnlyInTheWaveform) {
    // Delivered while the start is still under way, unlike the 160 samples that are fed once it
    // has returned.
    host->deliver_on_start = constant(1600, 0.5f);
    record(constant(160, 0.25f));
    auto taken = recorder->stop_and_take_raw();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->samples, constant(160, 0.25f));
    // 1760 samples at the right end of a 32000-sample ring (1000 per bucket): bucket 30
    // holds only audio from before the start finished.
    const auto values = recorder->get_recent_amplitudes(32);
    EXPECT_EQ(values[29], 0.0f);
    // Bucket 30 covers samples 30000 to 30999, of which only those from 30240 on were written. The
    // level is still 0.5, not the 0.44 that counting the 240 unwritten ones as silence would give.
    EXPECT_NEAR(values[30], 0.5f, 1e-5);
}

TEST_F(RecorderTest, StreamErrorRaisesTheFlagUntilTheNextStart) {
    record(constant(160, 0.5f));
    host->last()->on_error(platform::StreamFailure::DeviceGone, "输入设备已断开: mic-a");
    EXPECT_TRUE(recorder->stream_error());
    // An error alone does not end the recording: the owner sees the flag and has to stop it.
    EXPECT_TRUE(recorder->is_recording());
    ASSERT_TRUE(recorder->stop_and_discard().has_value());
    EXPECT_TRUE(recorder->stream_error());  // stopping leaves it for the owner
    ASSERT_TRUE(recorder->start(std::nullopt).has_value());
    EXPECT_FALSE(recorder->stream_error());
    host->last()->on_error(platform::StreamFailure::DeviceGone, "again");
    recorder->clear_stream_error();
    EXPECT_FALSE(recorder->stream_error());
}

TEST_F(RecorderTest, ReleasingTheRecorderStopsTheStream) {
    record(constant(160, 0.5f));
    auto stream = host->last();
    // Destroyed in the middle of a recording, with no stop before it: letting the recorder go must
    // release the device by itself.
    recorder.reset();
    EXPECT_TRUE(stream->released);
}

// The sound server's host against a private PulseAudio server of the test's own: its device
// list follows the server's changes, its connection comes back when the server restarts or
// starts late, and its shutdown ends everything quietly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/pulse_audio_host.h"
#include "support/private_pulse.h"
#include "support/wait.h"

using namespace sonvik;
using namespace std::chrono_literals;
using platform::linux_desktop::PulseAudioHost;

namespace {

const std::vector<std::string> MICROPHONE = {
    "module-null-sink sink_name=test_speaker rate=16000 channels=1",
    "module-remap-source master=test_speaker.monitor source_name=test_mic "
    "source_properties=device.description=Test-Microphone"};

std::vector<std::string> names(PulseAudioHost& host) {
    std::vector<std::string> listed;
    if (auto devices = host.input_devices())
        for (const auto& device : *devices)
            listed.push_back(device.name.value_or("<none>"));
    return listed;
}

// A stream of the host on its default device, with what its callbacks saw.
struct Capture {
    std::atomic<size_t> bytes{0};
    std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<platform::StreamFailure> failures;

    core::Result<std::unique_ptr<platform::AudioInputStream>> open(PulseAudioHost& host) {
        auto device = host.default_input_device();
        if (!device)
            return core::fail("no default device");
        auto config = host.default_input_config(*device);
        if (!config)
            return core::failed(config);
        auto stream = host.build_input_stream(
            *device, *config, [this](std::span<const std::byte> data) { bytes += data.size(); },
            [this](platform::StreamFailure why, const std::string& message) {
                std::lock_guard lock(mutex);
                errors.push_back(message);
                failures.push_back(why);
            });
        if (!stream)
            return stream;
        if (auto started = (*stream)->start(); !started)
            return core::failed(started);
        return stream;
    }
    std::vector<std::string> seen_errors() {
        std::lock_guard lock(mutex);
        return errors;
    }
};

class PulseAudioHostTest : public testing::Test {
protected:
    void SetUp() override {
        if (!pulse.ready())
            GTEST_SKIP() << "no PulseAudio server could be started here";
    }

    // The module's index, as unload-module takes it.
    std::optional<std::string> load_module(std::vector<std::string> args) {
        args.insert(args.begin(), "load-module");
        auto index = pulse.pactl(args);
        if (index)
            index->erase(index->find_last_not_of(" \n") + 1);
        return index;
    }

    std::shared_ptr<PulseAudioHost> make_host() {
        auto made = PulseAudioHost::create();
        EXPECT_TRUE(made) << made.error().chain();
        return made ? *made : nullptr;
    }

    test::PrivatePulse pulse{MICROPHONE};
};

}  // namespace

TEST_F(PulseAudioHostTest, ListsTheSourcesAndFollowsTheServersChanges) {
    auto host = make_host();
    ASSERT_TRUE(host);
    // The sink's monitor is no microphone.
    EXPECT_EQ(names(*host), (std::vector<std::string>{"Test-Microphone"}));
    auto device = host->default_input_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->id, "test_mic");
    auto config = host->default_input_config(*device);
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_EQ(config->sample_rate, 16000u);
    EXPECT_EQ(config->channels, 1u);
    EXPECT_EQ(config->format, platform::SampleFormat::I16);

    // A microphone plugged in, made the default, and unplugged: the server's events keep the
    // list current without the host being asked to look again.
    auto sink = load_module({"module-null-sink", "sink_name=second_speaker", "rate=48000",
                             "channels=2", "format=float32le"});
    auto source = load_module({"module-remap-source", "master=second_speaker.monitor",
                               "source_name=second_mic",
                               "source_properties=device.description=Second-Microphone"});
    ASSERT_TRUE(sink && source);
    EXPECT_TRUE(test::wait_until([&] { return names(*host).size() == 2; })) << names(*host).size();
    EXPECT_EQ(names(*host), (std::vector<std::string>{"Test-Microphone", "Second-Microphone"}));
    ASSERT_TRUE(pulse.pactl({"set-default-source", "second_mic"}));
    EXPECT_TRUE(test::wait_until([&] {
        auto d = host->default_input_device();
        return d && d->id == "second_mic";
    }));
    config = host->default_input_config(platform::AudioInputDevice{"second_mic", std::nullopt});
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_EQ(config->sample_rate, 48000u);
    EXPECT_EQ(config->channels, 2u);
    EXPECT_EQ(config->format, platform::SampleFormat::F32);

    ASSERT_TRUE(pulse.pactl({"unload-module", *source}));
    EXPECT_TRUE(test::wait_until([&] { return names(*host).size() == 1; }));
    auto fallback = host->default_input_device();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->id, "test_mic") << "the server's new default";
    auto gone = host->default_input_config(platform::AudioInputDevice{"second_mic", std::nullopt});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().top(), "输入设备不可用: second_mic");
}

// A server that crashes and comes back, and a server that is not there when the host is
// made: both are found without a new host.
TEST_F(PulseAudioHostTest, FindsAServerThatRestartsOrStartsLate) {
    auto early = make_host();
    ASSERT_TRUE(early);
    Capture running;
    auto stream = running.open(*early);
    ASSERT_TRUE(stream) << stream.error().chain();

    pulse.kill();
    EXPECT_TRUE(test::wait_until([&] { return !running.seen_errors().empty(); }));
    EXPECT_EQ(running.seen_errors(), (std::vector<std::string>{"与音频服务器的连接已断开"}));
    stream->reset();
    auto listed = early->input_devices();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().top(), "无法连接音频服务器");
    EXPECT_FALSE(early->default_input_device());

    auto late = make_host();
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->input_devices());

    ASSERT_TRUE(pulse.restart());
    for (PulseAudioHost* host : {early.get(), late.get()}) {
        EXPECT_TRUE(test::wait_until([&] { return names(*host).size() == 1; }));
        Capture capture;
        auto again = capture.open(*host);
        ASSERT_TRUE(again) << again.error().chain();
        // A fresh null sink first plays out what it rendered ahead, then delivers in real time.
        EXPECT_TRUE(test::wait_until([&] { return capture.bytes > 0; }));
        EXPECT_TRUE(capture.seen_errors().empty());
    }
}

TEST_F(PulseAudioHostTest, ShutdownEndsStreamsQuietlyAndEveryLaterQuestionFails) {
    auto host = make_host();
    ASSERT_TRUE(host);
    Capture running;
    auto stream = running.open(*host);
    ASSERT_TRUE(stream) << stream.error().chain();

    // While another thread keeps asking, and from two threads at once.
    std::atomic<bool> asking{true};
    std::thread asker([&] {
        while (asking) {
            (void)host->input_devices();
            (void)host->default_input_device();
        }
    });
    std::thread other([&] { host->shutdown(); });
    host->shutdown();
    other.join();
    asking = false;
    asker.join();
    EXPECT_TRUE(running.seen_errors().empty());
    stream->reset();

    auto listed = host->input_devices();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().top(), "音频系统已关闭");
    EXPECT_FALSE(host->default_input_device());
    auto built = host->build_input_stream(platform::AudioInputDevice{"test_mic", std::nullopt},
                                          {16000, 1, platform::SampleFormat::I16}, {}, {});
    ASSERT_TRUE(built);
    auto started = (*built)->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().top(), "音频系统已关闭");

    // A host that is still looking for its server ends as well.
    pulse.kill();
    auto waiting = make_host();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->input_devices());
    waiting->shutdown();
    EXPECT_EQ(waiting->input_devices().error().top(), "音频系统已关闭");
}

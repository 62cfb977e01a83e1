#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logger.h"
#include "platform/linux/pulse_audio_host.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/private_pulse.h"
#include "support/test_home.h"
#include "support/threads.h"
#include "support/wait.h"
#include "system_audio/system_audio.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using namespace std::chrono_literals;
using system_audio::OutputMuteGuard;

namespace {

namespace fs = std::filesystem;

// A sound server's outputs: sinks with their mute, a default one, every request recorded
// ("mute speakers" / "unmute speakers"), and faults: down (requests fail at once), silent
// (requests never answered), refusing (the server answers with an error).
class FakeOutputs final : public platform::AudioHost {
public:
    FakeOutputs() {
        // The program's note about the outputs goes to a runtime folder of this test's own.
        fs::create_directories(test::home() / "run");
        fs::permissions(test::home() / "run", fs::perms::owner_all, fs::perm_options::replace);
        test::set_env("XDG_RUNTIME_DIR", (test::home() / "run").c_str());
    }

    core::Result<std::vector<platform::AudioInputDevice>> input_devices() override { return {}; }
    std::optional<platform::AudioInputDevice> default_input_device() override { return {}; }
    core::Result<platform::AudioInputConfig> default_input_config(
        const platform::AudioInputDevice&) override {
        return core::fail("none");
    }
    core::Result<std::unique_ptr<platform::AudioInputStream>> build_input_stream(
        const platform::AudioInputDevice&, const platform::AudioInputConfig&,
        platform::CaptureCallback, platform::StreamErrorCallback) override {
        return core::fail("none");
    }

    core::Result<platform::OutputDevice> default_output() override {
        std::lock_guard lock(mutex);
        if (down)
            return core::fail("无法连接音频服务器");
        return platform::OutputDevice{default_sink, sinks[default_sink]};
    }
    void set_output_muted(const std::string& sink, bool muted, platform::MuteDone done) override {
        core::Status status;
        {
            std::lock_guard lock(mutex);
            requests.push_back((muted ? "mute " : "unmute ") + sink);
            if (silent)
                return;
            if (down)
                status = core::fail("无法连接音频服务器");
            else if (refusing)
                status = core::fail("设置静音失败: Access denied");
            else
                sinks[sink] = muted;
        }
        if (done)
            done(std::move(status));
    }
    void on_outputs_appeared(std::function<void()> listener) override {
        std::lock_guard lock(mutex);
        listeners.push_back(std::move(listener));
    }
    // The server is back: what waited for it runs.
    void come_back() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex);
            down = false;
            due = listeners;
        }
        for (auto& listener : due)
            listener();
    }

    std::mutex mutex;
    std::map<std::string, bool> sinks{{"speakers", false}, {"headphones", false}};
    std::string default_sink = "speakers";
    std::vector<std::string> requests;
    std::vector<std::function<void()>> listeners;
    bool down = false;
    bool silent = false;
    bool refusing = false;
};

using Requests = std::vector<std::string>;

fs::path note() {
    return *system_audio::muted_output_note();
}

std::string noted() {
    return fs::is_regular_file(note()) ? test::read_file(note()) : "";
}

}  // namespace

TEST(OutputMute, DisabledAsksNothing) {
    auto outputs = std::make_shared<FakeOutputs>();
    EXPECT_FALSE(OutputMuteGuard::activate_if_needed(false, outputs));
    EXPECT_TRUE(outputs->requests.empty());
}

// Headphones plugged in during the recording become the default output: the speakers that
// were muted are the ones given back, and the headphones are left alone.
TEST(OutputMute, TheSinkThatWasMutedIsTheOneGivenBack) {
    auto outputs = std::make_shared<FakeOutputs>();
    test::LogLines log{"sonvik::system_audio"};
    auto guard = OutputMuteGuard::activate_if_needed(true, outputs);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->sink(), "speakers");
    EXPECT_FALSE(guard->previously_muted());
    EXPECT_TRUE(outputs->sinks["speakers"]);
    EXPECT_EQ(log.text(), "INFO 录音开始时已自动静音系统扬声器\n");
    EXPECT_EQ(noted(), "speakers\n");

    outputs->default_sink = "headphones";
    guard->restore();
    guard->restore();  // stop, then the recorder's end
    guard.reset();     // and the guard going away
    EXPECT_FALSE(outputs->sinks["speakers"]);
    EXPECT_FALSE(outputs->sinks["headphones"]);
    EXPECT_EQ(outputs->requests, (Requests{"mute speakers", "unmute speakers"}));
    EXPECT_FALSE(fs::exists(note()));
}

TEST(OutputMute, AnOutputTheUserMutedStaysMutedAndOwesNothing) {
    auto outputs = std::make_shared<FakeOutputs>();
    outputs->sinks["speakers"] = true;
    auto guard = OutputMuteGuard::activate_if_needed(true, outputs);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->previously_muted());
    EXPECT_FALSE(fs::exists(note()));
    guard->restore();
    EXPECT_TRUE(outputs->sinks["speakers"]);
    EXPECT_EQ(outputs->requests, (Requests{"mute speakers", "mute speakers"}));
}

// A recorder restarting on another device makes its new guard before the old one is
// restored: the output stays muted until the last guard on it is done, and the newer guard
// takes the older one's mute for the program's own.
TEST(OutputMute, TheOutputStaysMutedUntilTheLastGuardOnItIsDone) {
    auto outputs = std::make_shared<FakeOutputs>();
    std::optional<OutputMuteGuard> held = OutputMuteGuard::activate_if_needed(true, outputs);
    auto newer = OutputMuteGuard::activate_if_needed(true, outputs);
    ASSERT_TRUE(held && newer);
    EXPECT_FALSE(newer->previously_muted());
    held = std::move(newer);
    EXPECT_TRUE(outputs->sinks["speakers"]) << "unmuted while a recording runs";
    EXPECT_EQ(noted(), "speakers\n");
    held.reset();
    EXPECT_FALSE(outputs->sinks["speakers"]);
    EXPECT_FALSE(fs::exists(note()));
}

// The server is down when the recording stops (it crashed, and its device-restore module will
// put the program's mute back when it comes): the sound is put back once it is there again,
// and the note keeps the debt for a start in between.
TEST(OutputMute, ARestoreThatFailsIsTriedAgainWhenTheServerIsBack) {
    auto outputs = std::make_shared<FakeOutputs>();
    auto guard = OutputMuteGuard::activate_if_needed(true, outputs);
    ASSERT_TRUE(guard);
    outputs->down = true;
    test::LogLines log{"sonvik::system_audio"};
    guard->restore();
    EXPECT_EQ(log.text(), "WARN 恢复系统扬声器静音状态失败: 无法连接音频服务器\n");
    EXPECT_TRUE(outputs->sinks["speakers"]);
    EXPECT_EQ(noted(), "speakers\n");

    outputs->default_sink = "headphones";
    outputs->come_back();
    EXPECT_FALSE(outputs->sinks["speakers"]);
    EXPECT_FALSE(fs::exists(note()));
    outputs->come_back();
    EXPECT_EQ(outputs->requests, (Requests{"mute speakers", "unmute speakers", "unmute speakers"}));
}

// The restore never waits for the server: one that does not answer costs the stop nothing.
TEST(OutputMute, ARestoreReturnsAtOnceWhateverTheServerDoes) {
    auto outputs = std::make_shared<FakeOutputs>();
    auto guard = OutputMuteGuard::activate_if_needed(true, outputs);
    ASSERT_TRUE(guard);
    outputs->silent = true;
    const auto began = std::chrono::steady_clock::now();
    guard->restore();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
    EXPECT_EQ(noted(), "speakers\n") << "owed until the server says it is done";
}

TEST(OutputMute, FailuresGiveNoGuardAndAreLogged) {
    struct Case {
        const char* name;
        std::function<void(FakeOutputs&)> arrange;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"server down", [](FakeOutputs& o) { o.down = true; },
         "WARN 自动静音系统扬声器失败: 读取系统扬声器静音状态失败: 无法连接音频服务器\n"},
        {"mute refused", [](FakeOutputs& o) { o.refusing = true; },
         "WARN 自动静音系统扬声器失败: 设置系统扬声器静音状态失败: 设置静音失败: Access denied\n"},
        {"no answer", [](FakeOutputs& o) { o.silent = true; },
         "WARN 自动静音系统扬声器失败: 设置系统扬声器静音状态失败: 音频服务器没有应答\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outputs = std::make_shared<FakeOutputs>();
        c.arrange(*outputs);
        test::LogLines log{"sonvik::system_audio"};
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(OutputMuteGuard::activate_if_needed(true, outputs));
        EXPECT_LT(std::chrono::steady_clock::now() - began,
                  system_audio::MUTE_ANSWER_LIMIT + 500ms);
        EXPECT_EQ(log.text(), c.warning);
        EXPECT_FALSE(fs::exists(note())) << "nothing is owed";
    }
}

// What a run killed mid-recording leaves: its sink muted and the note naming it. Since then
// the user made the headphones the default and muted them: the next start gives back only
// the speakers.
TEST(OutputMute, TheNextStartGivesBackOnlyTheSinksTheKilledRunMuted) {
    auto outputs = std::make_shared<FakeOutputs>();
    outputs->sinks = {{"speakers", true}, {"headphones", true}};
    outputs->default_sink = "headphones";
    test::write_file(note(), "speakers\n");
    test::LogLines log{"sonvik::system_audio"};
    system_audio::restore_output_left_muted(outputs);
    EXPECT_FALSE(outputs->sinks["speakers"]);
    EXPECT_TRUE(outputs->sinks["headphones"]);
    EXPECT_EQ(outputs->requests, (Requests{"unmute speakers"}));
    EXPECT_FALSE(fs::exists(note()));
    EXPECT_EQ(log.text(), "INFO 上次退出时系统扬声器仍处于自动静音，已恢复\n");

    // A recording of the user's muted headphones now takes their mute for the user's.
    auto guard = OutputMuteGuard::activate_if_needed(true, outputs);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->previously_muted());
}

// The note an older version left says only "the default output".
TEST(OutputMute, AnOlderVersionsEmptyNoteGivesBackTheDefaultOutput) {
    auto outputs = std::make_shared<FakeOutputs>();
    outputs->sinks["speakers"] = true;
    test::write_file(note(), "");
    system_audio::restore_output_left_muted(outputs);
    EXPECT_FALSE(outputs->sinks["speakers"]);
    EXPECT_FALSE(fs::exists(note()));
}

// A recording that starts before the start's restore ran finds the killed run's mute: it is
// the program's, so it is given back at its end.
TEST(OutputMute, ARecordingBeforeTheStartsRestoreTakesTheMuteForTheProgramsOwn) {
    auto outputs = std::make_shared<FakeOutputs>();
    outputs->sinks["speakers"] = true;
    test::write_file(note(), "speakers\n");
    auto guard = OutputMuteGuard::activate_if_needed(true, outputs);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->previously_muted());
    system_audio::restore_output_left_muted(outputs);
    EXPECT_TRUE(outputs->sinks["speakers"]) << "the recording holds it";
    guard->restore();
    EXPECT_FALSE(outputs->sinks["speakers"]);
    EXPECT_FALSE(fs::exists(note()));
}

// Anything at the note's path that is not a note of the program's own (a folder that cannot
// be written or removed): logged, and never a reason to unmute what the user muted.
TEST(OutputMute, AFolderAtTheNotesPathNeverUnmutesWhatTheUserMuted) {
    auto outputs = std::make_shared<FakeOutputs>();
    fs::create_directories(note() / "inside");
    test::LogLines log{"sonvik::system_audio"};
    system_audio::restore_output_left_muted(outputs);
    EXPECT_TRUE(outputs->requests.empty());

    auto guard = OutputMuteGuard::activate_if_needed(true, outputs);
    ASSERT_TRUE(guard);
    EXPECT_NE(log.text().find("WARN 无法记下系统扬声器的自动静音"), std::string::npos)
        << log.text();
    guard->restore();
    EXPECT_FALSE(outputs->sinks["speakers"]);

    // The user mutes the speakers; the next recordings leave them muted.
    outputs->sinks["speakers"] = true;
    for (int i = 0; i < 2; ++i) {
        guard = OutputMuteGuard::activate_if_needed(true, outputs);
        ASSERT_TRUE(guard);
        EXPECT_TRUE(guard->previously_muted());
        guard->restore();
        EXPECT_TRUE(outputs->sinks["speakers"]);
    }
    system_audio::restore_output_left_muted(outputs);
    EXPECT_TRUE(outputs->sinks["speakers"]);
    EXPECT_TRUE(fs::is_directory(note()));
}

TEST(OutputMute, SettingDecidesWhenActivatedFromSettings) {
    test::install_memory_key_store();
    auto outputs = std::make_shared<FakeOutputs>();
    EXPECT_FALSE(OutputMuteGuard::activate_from_settings(outputs));
    test::write_file(settings::config_path(), R"({"audio": {"input_device": "USB"}})");
    EXPECT_FALSE(OutputMuteGuard::activate_from_settings(outputs));
    test::write_file(settings::config_path(),
                     R"({"audio": {"auto_mute_output_during_recording": false}})");
    EXPECT_FALSE(OutputMuteGuard::activate_from_settings(outputs));
    EXPECT_TRUE(outputs->requests.empty());

    test::write_file(settings::config_path(),
                     R"({"audio": {"auto_mute_output_during_recording": true}})");
    EXPECT_TRUE(OutputMuteGuard::activate_from_settings(outputs));
}

namespace {

// Two sinks on a private PulseAudio server, reached through the program's own client.
class OutputMutePulse : public testing::Test {
protected:
    void SetUp() override {
        if (!pulse.ready())
            GTEST_SKIP() << "no PulseAudio server could be started here";
        ASSERT_TRUE(pulse.pactl({"set-default-sink", "speakers"}));
        auto made = platform::linux_desktop::PulseAudioHost::create();
        ASSERT_TRUE(made) << made.error().chain();
        host = *made;
        ASSERT_TRUE(test::wait_until([&] { return host->default_output().has_value(); }));
    }
    void TearDown() override {
        if (host)
            host->shutdown();
    }
    bool muted(const std::string& sink) const { return pulse.mute_of(sink) == "Mute: yes\n"; }

    test::PrivatePulse pulse{{"module-device-restore", "module-null-sink sink_name=speakers",
                              "module-null-sink sink_name=headphones"}};
    std::shared_ptr<platform::linux_desktop::PulseAudioHost> host;
};

}  // namespace

TEST_F(OutputMutePulse, TheDefaultChangedDuringTheRecordingLeavesTheSpeakersAsBefore) {
    auto guard = OutputMuteGuard::activate_if_needed(true, host);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(muted("speakers"));
    ASSERT_TRUE(pulse.pactl({"set-default-sink", "headphones"}));
    ASSERT_TRUE(test::wait_until([&] {
        auto output = host->default_output();
        return output && output->sink == "headphones";
    }));
    guard->restore();
    EXPECT_TRUE(test::wait_until([&] { return !muted("speakers"); }));
    EXPECT_FALSE(muted("headphones"));

    // Muted by the user before: muted after.
    ASSERT_TRUE(pulse.pactl({"set-sink-mute", "headphones", "1"}));
    ASSERT_TRUE(test::wait_until([&] { return host->default_output()->muted; }));
    guard = OutputMuteGuard::activate_if_needed(true, host);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->previously_muted());
    guard->restore();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(muted("headphones"));
}

// The server crashes mid-recording and comes back with the program's mute re-applied by its
// device-restore module; the stop's restore came while it was down.
TEST_F(OutputMutePulse, ARestoreWhileTheServerIsDownIsDoneWhenItIsBack) {
    auto guard = OutputMuteGuard::activate_if_needed(true, host);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(test::wait_until([&] { return muted("speakers"); }));
    // Ended so that its device-restore module keeps the mute, which comes back with it.
    pulse.kill(SIGTERM);
    ASSERT_TRUE(test::wait_until([&] { return !host->default_output().has_value(); }));
    guard->restore();
    EXPECT_EQ(noted(), "speakers\n");
    ASSERT_TRUE(pulse.start());
    EXPECT_TRUE(test::wait_until([&] { return !muted("speakers"); }))
        << "the speakers stayed muted: " << pulse.mute_of("speakers");
    EXPECT_TRUE(test::wait_until([] { return !fs::exists(note()); }));
}

// A run killed mid-recording, then a log-out, which empties the runtime folder while the
// server keeps the speakers muted. The next start, in the next session, gives their sound
// back; the headphones, which the user muted, stay muted.
TEST_F(OutputMutePulse, TheMuteIsGivenBackAfterAKillAndALogOut) {
    ASSERT_TRUE(pulse.pactl({"set-sink-mute", "headphones", "1"}));
    const pid_t run = test::fork_when_others_sleep();
    ASSERT_GE(run, 0);
    if (run == 0) {
        // The killed run: it mutes the speakers for a recording and ends without a word. The
        // sound server's client library does not work in a forked process, so the run's mute
        // reaches a stand-in, and the test mutes the real speakers below as the run did.
        auto outputs = std::make_shared<FakeOutputs>();
        auto guard = OutputMuteGuard::activate_if_needed(true, outputs);
        if (!guard)
            ::_exit(3);
        ::kill(::getpid(), SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended with " << WEXITSTATUS(status);
    ASSERT_TRUE(pulse.pactl({"set-sink-mute", "speakers", "1"}));
    ASSERT_TRUE(test::wait_until([&] { return muted("speakers"); }));

    const fs::path next_session = test::home() / "run-after-login";
    fs::create_directories(next_session);
    fs::permissions(next_session, fs::perms::owner_all, fs::perm_options::replace);
    test::set_env("XDG_RUNTIME_DIR", next_session.c_str());
    test::LogLines log{"sonvik::system_audio"};
    system_audio::restore_output_left_muted(host);
    EXPECT_TRUE(test::wait_until([&] { return !muted("speakers"); }))
        << "the speakers stay muted after the log-out";
    EXPECT_TRUE(muted("headphones"));
    EXPECT_TRUE(test::wait_until([] { return !fs::exists(note()); }));
    EXPECT_NE(log.text().find("INFO 上次退出时系统扬声器仍处于自动静音，已恢复"), std::string::npos)
        << log.text();
}

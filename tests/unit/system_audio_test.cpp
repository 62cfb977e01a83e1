#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/process.h"
#include "logger.h"
#include "settings/settings.h"
#include "support/private_pulse.h"
#include "support/test_home.h"
#include "system_audio/system_audio.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using namespace std::chrono_literals;
using system_audio::OutputMuteGuard;
using system_audio::Pactl;

namespace {

namespace fs = std::filesystem;

// A stand-in for pactl that behaves like one sink: it keeps the mute state in a file,
// records every call (with the LC_ALL it saw), and can be told to fail, hang or answer
// something else.
class FakePactl {
public:
    FakePactl() : dir_(test::home() / "fake-pactl") {
        // The program's note about the output goes to a runtime folder of this test's own.
        fs::create_directories(test::home() / "run");
        fs::permissions(test::home() / "run", fs::perms::owner_all, fs::perm_options::replace);
        test::set_env("XDG_RUNTIME_DIR", (test::home() / "run").c_str());
        test::write_file(dir_ / "pactl", R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "LC_ALL=$LC_ALL $*" >> "$dir/calls"
verb=${1%%-*}
[ -e "$dir/hang-$verb" ] && exec sleep 10
if [ -e "$dir/fail-$verb" ]; then cat "$dir/fail-$verb" >&2; exit 1; fi
case "$1" in
get-sink-mute)
    if [ -e "$dir/answer" ]; then cat "$dir/answer"; else echo "Mute: $(cat "$dir/state")"; fi ;;
set-sink-mute)
    case "$3" in 1) echo yes > "$dir/state" ;; 0) echo no > "$dir/state" ;; *) exit 1 ;; esac ;;
esac
)sh");
        ::chmod((dir_ / "pactl").c_str(), 0755);
        set_muted(false);
    }

    Pactl pactl(std::chrono::milliseconds limit = 5s) const {
        return {.program = (dir_ / "pactl").string(), .time_limit = limit};
    }

    void set_muted(bool muted) const { test::write_file(dir_ / "state", muted ? "yes\n" : "no\n"); }
    bool muted() const { return test::read_file(dir_ / "state") == "yes\n"; }
    // "get" or "set": that command fails with `message` on standard error.
    void fail(const std::string& verb, const std::string& message) const {
        test::write_file(dir_ / ("fail-" + verb), message);
    }
    void heal(const std::string& verb) const { fs::remove(dir_ / ("fail-" + verb)); }
    void hang(const std::string& verb) const { test::write_file(dir_ / ("hang-" + verb), ""); }
    void answer(const std::string& text) const { test::write_file(dir_ / "answer", text); }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(test::read_file(dir_ / "calls"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    fs::path dir_;
};

const std::string GET = "LC_ALL=C get-sink-mute @DEFAULT_SINK@";
const std::string MUTE = "LC_ALL=C set-sink-mute @DEFAULT_SINK@ 1";
const std::string UNMUTE = "LC_ALL=C set-sink-mute @DEFAULT_SINK@ 0";
using Calls = std::vector<std::string>;

// What the module logs, as "LEVEL text" lines.
class AudioLog {
public:
    AudioLog() : logger_(logger::get("sonvik::system_audio")) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("%L %v");
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~AudioLog() { std::erase(logger_->sinks(), sink_); }
    AudioLog(const AudioLog&) = delete;
    AudioLog& operator=(const AudioLog&) = delete;

    std::string text() const { return out_.str(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace

TEST(OutputMute, DisabledRunsNothing) {
    FakePactl fake;
    EXPECT_FALSE(OutputMuteGuard::activate_if_needed(false, fake.pactl()));
    EXPECT_TRUE(fake.calls().empty());
}

TEST(OutputMute, MutesForTheRecordingAndUnmutesOnce) {
    FakePactl fake;
    AudioLog log;
    auto guard = OutputMuteGuard::activate_if_needed(true, fake.pactl());
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->active());
    EXPECT_FALSE(guard->previously_muted());
    EXPECT_TRUE(fake.muted());
    EXPECT_EQ(fake.calls(), (Calls{GET, MUTE}));
    EXPECT_EQ(log.text(), "I 录音开始时已自动静音系统扬声器\n");

    guard->restore();
    EXPECT_FALSE(guard->active());
    EXPECT_FALSE(fake.muted());
    guard->restore();  // stop, then the recorder's end
    guard.reset();     // and the guard going away
    EXPECT_EQ(fake.calls(), (Calls{GET, MUTE, UNMUTE}));
}

TEST(OutputMute, AlreadyMutedIsMutedAgainAndStaysMuted) {
    FakePactl fake;
    fake.set_muted(true);
    auto guard = OutputMuteGuard::activate_if_needed(true, fake.pactl());
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->previously_muted());
    guard->restore();
    EXPECT_TRUE(fake.muted());
    EXPECT_EQ(fake.calls(), (Calls{GET, MUTE, MUTE}));
}

TEST(OutputMute, OnlyAClearYesCountsAsMuted) {
    struct Case {
        std::string answer;
        bool muted;
    };
    for (const Case& c : std::vector<Case>{{"Mute: yes\n", true},
                                           {"  Mute: yes \n\n", true},
                                           {"Mute: no\n", false},
                                           {"Mute: YES\n", false},
                                           {"Stummschaltung: ja\n", false},
                                           {"", false}}) {
        SCOPED_TRACE(c.answer);
        FakePactl fake;
        fake.answer(c.answer);
        auto guard = OutputMuteGuard::activate_if_needed(true, fake.pactl());
        ASSERT_TRUE(guard);
        EXPECT_EQ(guard->previously_muted(), c.muted);
        guard->restore();
        EXPECT_EQ(fake.calls().back(), c.muted ? MUTE : UNMUTE);
        fs::remove_all(test::home() / "fake-pactl");
    }
}

TEST(OutputMute, DestroyingOrReplacingAnActiveGuardRestores) {
    FakePactl fake;
    {
        auto guard = OutputMuteGuard::activate_if_needed(true, fake.pactl());
        ASSERT_TRUE(guard);
        // Moving hands the duty over; only one restore may follow.
        std::optional<OutputMuteGuard> moved = std::move(guard);
        EXPECT_TRUE(fake.muted());
    }
    EXPECT_FALSE(fake.muted()) << "quitting mid-recording must not leave the output muted";
    EXPECT_EQ(fake.calls(), (Calls{GET, MUTE, UNMUTE}));

    // A recorder restarting keeps the new guard in place of the old one.
    std::optional<OutputMuteGuard> held = OutputMuteGuard::activate_if_needed(true, fake.pactl());
    auto newer = OutputMuteGuard::activate_if_needed(true, fake.pactl());
    ASSERT_TRUE(held && newer);
    held = std::move(newer);
    EXPECT_EQ(fake.calls().size(), 8u);
    EXPECT_EQ(fake.calls().back(), UNMUTE) << "the old guard restored when replaced";
    held.reset();
    EXPECT_EQ(fake.calls().back(), UNMUTE)
        << "the newer guard took the older one's mute for the program's own, not the user's";
}

bool noted() {
    auto note = system_audio::muted_output_note();
    return note && fs::exists(*note);
}

TEST(OutputMute, TheNoteIsThereExactlyWhileTheProgramOwesTheSoundBack) {
    FakePactl fake;
    ASSERT_EQ(system_audio::muted_output_note(), test::home() / "run" / "sonvik.output-muted");
    auto guard = OutputMuteGuard::activate_if_needed(true, fake.pactl());
    ASSERT_TRUE(guard);
    EXPECT_TRUE(noted());
    guard->restore();
    EXPECT_FALSE(noted());

    // Muted by the user: nothing is owed.
    fake.set_muted(true);
    guard = OutputMuteGuard::activate_if_needed(true, fake.pactl());
    ASSERT_TRUE(guard);
    EXPECT_FALSE(noted());
    guard->restore();
    EXPECT_TRUE(fake.muted());

    // A mute that fails leaves no note; a restore that fails keeps it for the next start.
    fake.set_muted(false);
    fake.fail("set", "refused\n");
    EXPECT_FALSE(OutputMuteGuard::activate_if_needed(true, fake.pactl()));
    EXPECT_FALSE(noted());
    fake.heal("set");
    guard = OutputMuteGuard::activate_if_needed(true, fake.pactl());
    ASSERT_TRUE(guard);
    fake.fail("set", "refused\n");
    guard->restore();
    EXPECT_TRUE(noted());
}

// What a run killed mid-recording leaves: the output muted and the note. The next start puts
// the sound back, and a recording before that never takes the mute for the user's.
TEST(OutputMute, ARunThatEndedMutedIsPutBackAtTheNextStart) {
    auto left_muted = [](const FakePactl& fake) {
        fake.set_muted(true);
        test::write_file(*system_audio::muted_output_note(), "");
    };
    {
        FakePactl fake;
        left_muted(fake);
        AudioLog log;
        EXPECT_TRUE(system_audio::restore_output_left_muted_now(fake.pactl()));
        EXPECT_FALSE(fake.muted());
        EXPECT_FALSE(noted());
        EXPECT_EQ(log.text(), "I 上次退出时系统扬声器仍处于自动静音，已恢复\n");
        EXPECT_FALSE(system_audio::restore_output_left_muted_now(fake.pactl()));
        EXPECT_EQ(fake.calls(), (Calls{UNMUTE})) << "without a note nothing runs";
        fs::remove_all(test::home() / "fake-pactl");
    }
    {
        FakePactl fake;
        left_muted(fake);
        auto guard = OutputMuteGuard::activate_if_needed(true, fake.pactl());
        ASSERT_TRUE(guard);
        EXPECT_FALSE(guard->previously_muted());
        // The start's restore comes while this recording holds the output: it leaves it.
        EXPECT_FALSE(system_audio::restore_output_left_muted_now(fake.pactl()));
        EXPECT_TRUE(fake.muted());
        guard->restore();
        EXPECT_FALSE(fake.muted());
        EXPECT_FALSE(noted());
        fs::remove_all(test::home() / "fake-pactl");
    }
    {
        FakePactl fake;
        left_muted(fake);
        fake.fail("set", "Connection failure\n");
        EXPECT_FALSE(system_audio::restore_output_left_muted_now(fake.pactl()));
        EXPECT_TRUE(noted()) << "tried again at the next start";
    }
}

TEST(OutputMute, FailuresGiveNoGuardAndAreLogged) {
    struct Case {
        const char* name;
        void (*arrange)(const FakePactl&);
        std::chrono::milliseconds limit;
        std::string warning;
        size_t calls;
    };
    const std::vector<Case> cases = {
        {"status query fails",
         [](const FakePactl& f) { f.fail("get", "  Failure: No such entity \377\n"); }, 5s,
         "W 自动静音系统扬声器失败: pactl 读取静音状态失败: Failure: No such entity \uFFFD\n", 1},
        {"mute fails", [](const FakePactl& f) { f.fail("set", "Connection failure\n"); }, 5s,
         "W 自动静音系统扬声器失败: pactl 设置静音状态失败: Connection failure\n", 2},
        {"status query hangs", [](const FakePactl& f) { f.hang("get"); }, 1500ms,
         "W 自动静音系统扬声器失败: 读取系统扬声器静音状态失败\n", 1},
        {"mute hangs", [](const FakePactl& f) { f.hang("set"); }, 1500ms,
         "W 自动静音系统扬声器失败: 设置系统扬声器静音状态失败\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePactl fake;
        c.arrange(fake);
        AudioLog log;
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(OutputMuteGuard::activate_if_needed(true, fake.pactl(c.limit)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
        EXPECT_EQ(log.text(), c.warning);
        EXPECT_EQ(fake.calls().size(), c.calls);
        fs::remove_all(test::home() / "fake-pactl");
    }

    AudioLog log;
    Pactl missing{.program = (test::home() / "no-pactl").string()};
    EXPECT_FALSE(OutputMuteGuard::activate_if_needed(true, missing));
    EXPECT_EQ(log.text(), "W 自动静音系统扬声器失败: 读取系统扬声器静音状态失败\n");
}

TEST(OutputMute, FailedRestoreIsLoggedAndNotRetried) {
    FakePactl fake;
    auto guard = OutputMuteGuard::activate_if_needed(true, fake.pactl());
    ASSERT_TRUE(guard);
    fake.fail("set", "Failure: Access denied\n");
    AudioLog log;
    guard->restore();
    EXPECT_EQ(log.text(),
              "W 恢复系统扬声器静音状态失败: pactl 设置静音状态失败: Failure: Access denied\n");
    EXPECT_FALSE(guard->active());
    EXPECT_TRUE(fake.muted());
    fake.heal("set");
    guard.reset();
    EXPECT_EQ(fake.calls().size(), 3u);
}

TEST(OutputMute, SetOutputMutedReportsFailure) {
    FakePactl fake;
    auto muted = system_audio::set_output_muted(true, fake.pactl());
    EXPECT_TRUE(muted) << muted.error().chain();
    EXPECT_TRUE(fake.muted());
    fake.fail("set", "nope");
    auto failed = system_audio::set_output_muted(false, fake.pactl());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().top(), "pactl 设置静音状态失败: nope");
}

TEST(OutputMute, SettingDecidesWhenActivatedFromSettings) {
    test::install_memory_key_store();
    FakePactl fake;
    // No settings file, and a file without the flag: off.
    EXPECT_FALSE(OutputMuteGuard::activate_from_settings(fake.pactl()));
    test::write_file(settings::config_path(), R"({"audio": {"input_device": "USB"}})");
    EXPECT_FALSE(OutputMuteGuard::activate_from_settings(fake.pactl()));
    test::write_file(settings::config_path(),
                     R"({"audio": {"auto_mute_output_during_recording": false}})");
    EXPECT_FALSE(OutputMuteGuard::activate_from_settings(fake.pactl()));
    EXPECT_TRUE(fake.calls().empty());

    test::write_file(settings::config_path(),
                     R"({"audio": {"auto_mute_output_during_recording": true}})");
    auto guard = OutputMuteGuard::activate_from_settings(fake.pactl());
    ASSERT_TRUE(guard);
    EXPECT_EQ(fake.calls(), (Calls{GET, MUTE}));
}

TEST(OutputMute, RealSoundServerIsMutedAndRestored) {
    test::PrivatePulse pulse;
    if (!pulse.ready())
        GTEST_SKIP() << "no PulseAudio server could be started here";
    ASSERT_EQ(pulse.mute(), "Mute: no\n");
    {
        auto guard = OutputMuteGuard::activate_if_needed(true);
        ASSERT_TRUE(guard);
        EXPECT_EQ(pulse.mute(), "Mute: yes\n");
    }
    EXPECT_EQ(pulse.mute(), "Mute: no\n");

    ASSERT_TRUE(system_audio::set_output_muted(true));
    auto guard = OutputMuteGuard::activate_if_needed(true);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->previously_muted());
    guard->restore();
    EXPECT_EQ(pulse.mute(), "Mute: yes\n");
}

// The updater's state machine against a stand-in update layer whose steps the test releases
// one at a time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "updater/open_flag.h"
#include "updater/updater.h"

namespace {

using namespace sonvik;
using namespace std::chrono_literals;
using update_framework::Release;
using updater::UPDATE_STATE;
using updater::UpdateState;
namespace st = updater::status;

// A latch the fake layer waits on until the test opens it.
class Gate {
public:
    // The flag changes under the same mutex that wait() tests it with, so a worker cannot read it
    // as false and then sleep through the notification.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // The predicate lets a caller straight through when the gate was opened earlier, and it
    // absorbs spurious wakeups. An open gate stays open for later callers until close().
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
    // Arms the gate again for another round. Nobody is notified, because closing can only make
    // later callers wait.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The notes carry blank lines and spaces around one sentence, so a test can tell whether the
// updater trims them. The fake download ignores its release argument, so the asset's fields are
// never used there.
const Release RELEASE{
    "0.1.21", "\n   \r\n  修复了若干问题  \n", {"https://h/p.tar.gz", 10, std::string(64, 'a')}};

// What the fake layer answers, shared by the test and the updater's workers. The plain fields are
// written before the worker that reads them starts; the counters are atomic because workers raise
// them while the test may be reading.
struct Script {
    bool manager_fails = false;
    core::Result<std::optional<Release>> check_result = std::optional<Release>(RELEASE);
    // One gate serves two holding points: gate_checks stops a worker inside check(), gate_managers
    // stops it in the factory. It starts closed, so a held worker waits until the test or TearDown
    // opens it.
    Gate check_gate;
    bool gate_checks = false;
    // Holds the worker before it even has a manager, so the test sees the state it started in.
    std::atomic<bool> gate_managers{false};
    // By default a download succeeds at once and reports no progress. The sender comes by
    // reference, so a replacement can send any number of reports before it returns.
    std::function<core::Status(core::Sender<std::int16_t>&)> download = [](auto&) {
        return core::Status{};
    };
    std::atomic<int> managers{0};
    std::atomic<int> applies{0};
};

// Each factory call makes a new manager, but all of them hold the same Script through a
// shared_ptr, so the script lives as long as any manager that still uses it.
class FakeManager : public update_framework::UpdateManager {
public:
    explicit FakeManager(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    // The gate comes before the answer, which keeps the check in flight for as long as the test
    // likes. The result is returned as a copy, so one script can answer several checks.
    core::Result<std::optional<Release>> check() override {
        if (script_->gate_checks)
            script_->check_gate.wait();
        return script_->check_result;
    }
    core::Status download(const Release&, core::Sender<std::int16_t> progress) override {
        return script_->download(progress);
    }
    // The return type can only report failure, so an install that gets this far ends as a failed
    // one. The count is what shows that it got here.
    core::Error apply_and_restart(const Release&) override {
        ++script_->applies;
        return core::Error("cannot start the helper");
    }

private:
    std::shared_ptr<Script> script_;
};

class Updater : public testing::Test {
protected:
    void SetUp() override {
        updater::set_manager_factory(
            [s = script](const std::string&)
                -> core::Result<std::unique_ptr<update_framework::UpdateManager>> {
                // Counted before the gate and before a scripted failure, so the number covers
                // attempts that are held or refused as well as managers really made.
                ++s->managers;
                if (s->gate_managers)
                    s->check_gate.wait();
                if (s->manager_fails)
                    return core::fail("not an installed release");
                return std::make_unique<FakeManager>(s);
            });
        updater::init();
        // This flag is global and some tests set it, so each test has to start from a closed
        // window.
        updater::UPDATE_WINDOW_OPEN = false;
    }
    // The gate opens first: a worker still held there would never clear in_flight, and the wait
    // below would fail. The factory is removed only after that wait, so no running worker loses it
    // halfway.
    void TearDown() override {
        script->check_gate.open();
        // Waits out the test's workers; a test that set a busy status by hand puts it back.
        EXPECT_TRUE(wait_for_state([](UpdateState& s) {
            return !s.in_flight && !updater::is_busy(s.status);
        })) << "the updater was left busy";
        updater::set_manager_factory({});
    }

    // Polls until the predicate holds and returns false if it never does. The predicate gets the
    // whole state in one with() call, so it can combine fields such as in_flight and status from
    // the same moment.
    static bool wait_for_state(const std::function<bool(UpdateState&)>& done) {
        return test::wait_until([&] { return UPDATE_STATE.with(done); });
    }
    static bool check_done() {
        return wait_for_state([](UpdateState& s) { return !s.in_flight; });
    }
    // Returns a copy, so a series of expectations judges one moment even while a worker goes on
    // changing the state.
    static UpdateState copy() {
        return UPDATE_STATE.with([](UpdateState& s) { return s; });
    }
    // Puts the updater into a given status without running a worker. Clearing dirty means that a
    // later dirty flag comes from the call under test. Notes, requests and in_flight keep their
    // values; the pending version is dropped unless one is passed.
    static void set(const updater::UpdateStatus& status,
                    std::optional<std::string> pending = std::nullopt) {
        UPDATE_STATE.with([&](UpdateState& s) {
            s.status = status;
            s.pending_version = std::move(pending);
            s.dirty = false;
        });
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(Updater, UserCheckDuringAnAutomaticOneTakesItOver) {
    script->gate_checks = true;
    script->check_result = std::optional<Release>();
    updater::begin_check(false);
    UpdateState s = copy();
    // in_flight is already set when begin_check returns, while the status still says Idle: an
    // automatic check runs without showing itself.
    EXPECT_TRUE(s.in_flight);
    EXPECT_EQ(s.status, updater::UpdateStatus(st::Idle{}));
    EXPECT_FALSE(s.dirty);

    updater::begin_check(false);  // a second automatic one changes nothing
    // The user's call does not wait for the held worker. It turns the running check into a visible
    // one by changing the status and asking for the result to be shown.
    updater::begin_check(true);
    s = copy();
    EXPECT_EQ(s.status, updater::UpdateStatus(st::Checking{}));
    EXPECT_TRUE(s.dirty);
    EXPECT_TRUE(s.show_result);

    script->check_gate.open();
    ASSERT_TRUE(check_done());
    s = copy();
    // Three begin_check calls made one manager, so the later two joined the first worker instead
    // of starting their own.
    EXPECT_EQ(script->managers, 1);
    EXPECT_EQ(s.status, updater::UpdateStatus(st::UpToDate{}));
    EXPECT_TRUE(s.dirty);
    // The window is closed, so the result asks for it.
    EXPECT_EQ(s.ui_requests, (std::deque<std::optional<std::string>>{std::nullopt}));
    // The mark is gone once the check has ended, so it cannot carry over to the next one.
    EXPECT_FALSE(s.user_initiated.has_value());
}

TEST_F(Updater, AutomaticCheckThatFindsNothingStaysQuiet) {
    // In the "not installed" case the factory fails, so that case's result is never asked for.
    struct Case {
        const char* name;
        bool manager_fails;
        core::Result<std::optional<Release>> result;
    } cases[] = {
        {"not installed", true, std::optional<Release>()},
        {"check error", false, core::fail("offline")},
        {"nothing newer", false, std::optional<Release>()},
    };
    for (Case& c : cases) {
        set(st::Available{"0.1.19"}, "0.1.19");
        // Every case starts from an older release that was found earlier, with its notes. Finding
        // nothing has to clear all of it, which an empty starting state could not show.
        UPDATE_STATE.with([](UpdateState& s) { s.release_notes = "old"; });
        script->manager_fails = c.manager_fails;
        script->check_result = c.result;
        updater::begin_check(false);
        ASSERT_TRUE(check_done()) << c.name;
        UpdateState s = copy();
        EXPECT_EQ(s.status, updater::UpdateStatus(st::Idle{})) << c.name;
        // The status did move from Available to Idle, yet dirty stays false as set() left it.
        EXPECT_FALSE(s.dirty) << c.name;
        EXPECT_TRUE(s.ui_requests.empty()) << c.name;
        EXPECT_FALSE(s.pending_version || s.release_notes) << c.name;
    }
}

TEST_F(Updater, UserCheckOutcomes) {
    // The two failures end differently: without a manager the status is Unavailable, while a
    // manager whose check fails gives Failed.
    struct Case {
        const char* name;
        bool manager_fails;
        core::Result<std::optional<Release>> result;
        updater::UpdateStatus status;
    } cases[] = {
        {"not installed", true, std::optional<Release>(),
         st::Unavailable{"请使用发布版安装包测试更新。"}},
        {"check error", false, core::fail("offline"), st::Failed{"检查更新失败，请稍后重试。"}},
        {"nothing newer", false, std::optional<Release>(), st::UpToDate{}},
        {"found", false, std::optional<Release>(RELEASE), st::Available{"0.1.21"}},
    };
    // The window is open, as the tray and the settings window open it first: no request.
    updater::UPDATE_WINDOW_OPEN = true;
    for (Case& c : cases) {
        script->manager_fails = c.manager_fails;
        script->check_result = c.result;
        updater::begin_check(true);
        ASSERT_TRUE(check_done()) << c.name;
        UpdateState s = copy();
        EXPECT_EQ(s.status, c.status) << c.name;
        EXPECT_TRUE(s.dirty) << c.name;
        EXPECT_TRUE(s.ui_requests.empty()) << c.name;
    }
    // The last case found RELEASE, so its notes are still there, cut down to the bare sentence
    // without the blank lines and spaces around it.
    EXPECT_EQ(updater::snapshot().release_notes, std::optional<std::string>("修复了若干问题"));
    EXPECT_EQ(copy().pending_version, std::optional<std::string>("0.1.21"));
}

TEST_F(Updater, AutomaticCheckThatFindsAReleaseOpensTheWindowOnce) {
    updater::begin_check(false);
    ASSERT_TRUE(check_done());
    UpdateState s = copy();
    EXPECT_EQ(s.status, updater::UpdateStatus(st::Available{"0.1.21"}));
    EXPECT_TRUE(s.dirty);
    // SetUp left the window closed, so a release found in the background queues exactly one
    // request to open it.
    EXPECT_EQ(s.ui_requests.size(), 1u);
}

TEST_F(Updater, WindowClosedBeforeATrayCheckEndsComesBack) {
    script->gate_checks = true;
    updater::UPDATE_WINDOW_OPEN = true;
    updater::begin_check(true);
    // The window is open when the check starts and closed before it ends. A request is still
    // queued, so the flag that counts is the one at the end of the check.
    updater::UPDATE_WINDOW_OPEN = false;
    script->check_gate.open();
    ASSERT_TRUE(check_done());
    EXPECT_EQ(copy().ui_requests.size(), 1u);
}

TEST_F(Updater, NothingStartsWhileDownloadingOrInstalling) {
    for (const updater::UpdateStatus& busy : {updater::UpdateStatus(st::Downloading{"0.1.21", 40}),
                                              updater::UpdateStatus(st::Installing{"0.1.21"})}) {
        set(busy);
        // The busy status was set by hand and has no worker behind it, so in_flight would turn
        // true only if one of these two calls had started something.
        updater::begin_check(true);
        updater::begin_install_update();
        UpdateState s = copy();
        EXPECT_EQ(s.status, busy);
        EXPECT_FALSE(s.in_flight);
        EXPECT_FALSE(s.dirty);
    }
    set(st::Checking{});
    updater::begin_install_update();
    EXPECT_EQ(copy().status, updater::UpdateStatus(st::Checking{}));
    // A wrongly started worker would ask for its manager on another thread, so the count is read
    // after a short pause. Zero also covers the calls made in the loop above.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(script->managers, 0);
    set(st::Idle{});
}

TEST_F(Updater, InstallShowsClampedProgressThenAFailedApplyKeepsTheRelease) {
    Gate step;
    std::vector<updater::UpdateStatus> seen;
    // Holds the install inside its check, so that the Installing status can be read before the
    // download replaces it.
    script->gate_checks = true;
    script->download = [&](core::Sender<std::int16_t>& progress) {
        for (std::int16_t value : {std::int16_t(-5), std::int16_t(37), std::int16_t(150)}) {
            progress.send(value);
            // The expected clamp to 0..100: -5 becomes 0, 37 stays, 150 becomes 100.
            const std::uint16_t want = value < 0 ? 0 : value > 100 ? 100 : value;
            // A report reaches the state some time after send() returns. Without this wait the
            // next value could overtake it, and the step would be missing from what was seen.
            wait_for_state([&](UpdateState& s) {
                return s.status == updater::UpdateStatus(st::Downloading{"0.1.21", want});
            });
            seen.push_back(copy().status);
        }
        return core::Status{};
    };
    set(st::Available{"0.1.21"}, "0.1.21");
    updater::begin_install_update();
    EXPECT_EQ(copy().status, updater::UpdateStatus(st::Installing{"0.1.21"}));
    EXPECT_TRUE(copy().dirty);
    script->check_gate.open();
    // Failed is the expected end because the fake apply always returns an error. By then the
    // download callback has returned, so the list it filled no longer changes.
    ASSERT_TRUE(wait_for_state(
        [](UpdateState& s) { return std::holds_alternative<st::Failed>(s.status); }));
    EXPECT_EQ(seen, (std::vector<updater::UpdateStatus>{st::Downloading{"0.1.21", 0},
                                                        st::Downloading{"0.1.21", 37},
                                                        st::Downloading{"0.1.21", 100}}));
    EXPECT_EQ(script->applies, 1);
    UpdateState s = copy();
    EXPECT_EQ(s.status, updater::UpdateStatus(st::Failed{"安装更新失败，请重试。"}));
    // A failed apply keeps the version, so the user can try again. The notes come from the check
    // that the install made itself, since set() supplied only a version.
    EXPECT_EQ(s.pending_version, std::optional<std::string>("0.1.21"));
    EXPECT_EQ(updater::snapshot().release_notes, std::optional<std::string>("修复了若干问题"));
    EXPECT_TRUE(s.ui_requests.empty());
}

TEST_F(Updater, LateProgressNeverBringsDownloadingBack) {
    // Many reports still queued when the download returns: the status must end past them.
    script->download = [](core::Sender<std::int16_t>& progress) {
        // The values run from 0 to 100 and start over, all within range, and nothing waits for
        // them to be applied.
        for (int i = 0; i < 2000; ++i)
            progress.send(static_cast<std::int16_t>(i % 101));
        return core::Status{};
    };
    // The outcome depends on thread timing, so one good round proves little; five give a stray
    // report more chances to appear.
    for (int round = 0; round < 5; ++round) {
        set(st::Available{"0.1.21"}, "0.1.21");
        updater::begin_install_update();
        ASSERT_TRUE(wait_for_state(
            [](UpdateState& s) { return std::holds_alternative<st::Failed>(s.status); }));
        // Leaves time for a leftover report to be applied after Failed. It would then show up as
        // Downloading in the comparison below.
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(copy().status, updater::UpdateStatus(st::Failed{"安装更新失败，请重试。"}));
    }
}

TEST_F(Updater, InstallFailuresAndNothingNewer) {
    struct Case {
        const char* name;
        bool manager_fails;
        core::Result<std::optional<Release>> result;
        bool download_fails;
        updater::UpdateStatus status;
    } cases[] = {
        {"not installed", true, std::optional<Release>(RELEASE), false,
         st::Failed{"请使用发布版安装包测试更新。"}},
        {"check error", false, core::fail("offline"), false, st::Failed{"检查更新失败，请重试。"}},
        {"nothing newer", false, std::optional<Release>(), false, st::UpToDate{}},
        {"download error", false, std::optional<Release>(RELEASE), true,
         st::Failed{"下载更新失败，请重试。"}},
    };
    for (Case& c : cases) {
        // From a failed download, which left no pending version.
        set(st::Failed{"下载更新失败，请重试。"});
        script->manager_fails = c.manager_fails;
        script->check_result = c.result;
        // Only the "download error" case gets this far; the other three end at the manager or at
        // the check.
        script->download = [&](auto&) {
            return c.download_fails ? core::Status(core::fail("hash mismatch")) : core::Status{};
        };
        // The case before left the gate open. It has to be closed before the install starts, or
        // the worker would run past the Installing status that is compared next.
        script->check_gate.close();
        script->gate_managers = true;
        updater::begin_install_update();
        EXPECT_EQ(copy().status, updater::UpdateStatus(st::Installing{std::nullopt})) << c.name;
        script->check_gate.open();
        ASSERT_TRUE(wait_for_state([](UpdateState& s) { return !updater::is_busy(s.status); }))
            << c.name;
        UpdateState s = copy();
        EXPECT_EQ(s.status, c.status) << c.name;
        // Holds for the failed download too, although its check had found 0.1.21: the version is
        // dropped there, while a failed apply keeps it.
        EXPECT_FALSE(s.pending_version.has_value()) << c.name;
        EXPECT_FALSE(s.release_notes.has_value()) << c.name;
        EXPECT_TRUE(s.ui_requests.empty()) << c.name;
        EXPECT_EQ(script->applies, 0) << c.name;
    }
}

TEST_F(Updater, AutoCheckSwitchSavesAndAnnounces) {
    EXPECT_TRUE(updater::snapshot().auto_check_enabled);  // no updater section at all
    ASSERT_TRUE(updater::set_auto_check_enabled(false));
    UpdateState s = copy();
    EXPECT_TRUE(s.dirty);
    EXPECT_EQ(s.ui_requests,
              (std::deque<std::optional<std::string>>{"已关闭启动时自动检查更新。"}));
    EXPECT_FALSE(updater::snapshot().auto_check_enabled);
    // Loading the settings again shows that the switch was stored and did not change only in the
    // updater's own state.
    EXPECT_EQ(settings::load().updater.auto_check, std::optional<bool>(false));
    ASSERT_TRUE(updater::set_auto_check_enabled(true));
    // Nothing takes requests out during the test, so the first announcement is still queued and
    // the new one is at the back.
    EXPECT_EQ(copy().ui_requests.back(), std::optional<std::string>("已启用启动时自动检查更新。"));
    EXPECT_TRUE(updater::snapshot().auto_check_enabled);
}

TEST_F(Updater, AutoCheckSwitchThatCannotSaveChangesNothing) {
    // A data folder below a plain file cannot be created, not even by root.
    test::write_file(test::home() / "blocker", "");
    test::set_env("XDG_DATA_HOME", (test::home() / "blocker").c_str());
    auto saved = updater::set_auto_check_enabled(false);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().top().empty());
    // The announcement depends on the save: when that fails, the state stays as init() left it and
    // only the returned error tells the caller.
    UpdateState s = copy();
    EXPECT_FALSE(s.dirty);
    EXPECT_TRUE(s.ui_requests.empty());
}

// With the real layer, a development build is no installed release.
TEST(UpdaterLayer, DevelopmentBuildReportsItselfUnavailable) {
    // This test stands outside the fixture and installs no factory, so the check goes through the
    // real manager.
    updater::init();
    updater::begin_check(true);
    ASSERT_TRUE(test::wait_until(
        [] { return !UPDATE_STATE.with([](UpdateState& s) { return s.in_flight; }); }));
    EXPECT_EQ(updater::snapshot().status,
              updater::UpdateStatus(st::Unavailable{"请使用发布版安装包测试更新。"}));
    EXPECT_EQ(updater::snapshot().current_version, "0.1.20");
}

}  // namespace

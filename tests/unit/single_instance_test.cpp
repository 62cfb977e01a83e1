// One running copy per user: the lock and the socket in a private folder, a later start
// handing over to the first copy, and a first copy that was killed blocking nothing.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>

#include "single_instance/single_instance.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/threads.h"
#include "support/wait.h"

using namespace sonvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"))
            saved_runtime_dir_ = xdg;
        dir_ = test::home() / "run";
        fs::create_directories(dir_);
        ::chmod(dir_.c_str(), 0700);
    }
    void TearDown() override {
        test::set_env("XDG_RUNTIME_DIR",
                      saved_runtime_dir_ ? saved_runtime_dir_->c_str() : nullptr);
    }

    // A later start, on a thread of its own while this one serves the first copy.
    single_instance::Claim claim_from_another_thread(std::chrono::milliseconds wait = 5s) {
        auto later =
            std::async(std::launch::async, [&] { return single_instance::claim(dir_, wait); });
        while (later.wait_for(5ms) != std::future_status::ready)
            QCoreApplication::processEvents();
        QCoreApplication::processEvents();  // the queued activation
        return later.get();
    }

    fs::path dir_;
    std::optional<std::string> saved_runtime_dir_;
};

TEST_F(SingleInstance, ALaterStartHandsOverAndTheFirstCopyIsActivated) {
    single_instance::Claim first = single_instance::claim(dir_);
    ASSERT_TRUE(first.instance) << first.error;
    EXPECT_TRUE(first.instance->listening());
    int activations = 0;
    first.instance->serve([&] { ++activations; });

    for (int start = 1; start <= 2; ++start) {
        single_instance::Claim later = claim_from_another_thread();
        EXPECT_FALSE(later.instance);
        EXPECT_TRUE(later.handed_over);
        EXPECT_TRUE(later.confirmed);
        EXPECT_EQ(activations, start);
    }
}

TEST_F(SingleInstance, AFirstCopyThatWasKilledBlocksNothing) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = test::fork_when_others_sleep();
    ASSERT_GE(child, 0);
    if (child == 0) {
        single_instance::Claim mine = single_instance::claim(dir_);
        char ok = mine.instance && mine.instance->listening() ? '1' : '0';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, '1');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Its socket file is still there, with nobody listening behind it.
    ASSERT_TRUE(fs::exists(dir_ / "sonvik.sock"));

    QElapsedTimer took;
    took.start();
    single_instance::Claim next = single_instance::claim(dir_);
    EXPECT_LT(took.elapsed(), 1000);
    ASSERT_TRUE(next.instance) << next.error;
    EXPECT_TRUE(next.instance->listening());
    int activations = 0;
    next.instance->serve([&] { ++activations; });
    EXPECT_TRUE(claim_from_another_thread().confirmed);
    EXPECT_EQ(activations, 1);
}

// A copy that is quitting takes no more requests, and one it had not answered yet is let go:
// the later start is not told that its request waits, it waits for the lock and runs once the
// quitting copy has ended.
TEST_F(SingleInstance, ALaterStartDuringAQuitRunsOnceTheQuittingCopyHasEnded) {
    single_instance::Claim first = single_instance::claim(dir_);
    ASSERT_TRUE(first.instance) << first.error;
    first.instance->serve([] {});
    // Connected while the copy still listened, before its event loop took the request.
    auto later = std::async(std::launch::async, [&] { return single_instance::claim(dir_); });
    std::this_thread::sleep_for(100ms);
    first.instance->stop_serving();
    EXPECT_FALSE(first.instance->listening());
    std::this_thread::sleep_for(100ms);
    first.instance.reset();  // the quit is over
    single_instance::Claim next = later.get();
    EXPECT_FALSE(next.handed_over);
    ASSERT_TRUE(next.instance) << next.error;
    EXPECT_TRUE(next.instance->listening());
}

TEST_F(SingleInstance, ACopyThatHoldsTheLockButDoesNotListenIsReported) {
    single_instance::Claim first = single_instance::claim(dir_);
    ASSERT_TRUE(first.instance);
    fs::remove(dir_ / "sonvik.sock");
    single_instance::Claim later = single_instance::claim(dir_, 200ms);
    EXPECT_FALSE(later.instance);
    EXPECT_FALSE(later.handed_over);
    EXPECT_FALSE(later.error.empty());
}

TEST_F(SingleInstance, ARequestTakenBeforeTheEventLoopRunsIsServedOnceItDoes) {
    single_instance::Claim first = single_instance::claim(dir_);
    ASSERT_TRUE(first.instance);
    // The first copy is still starting: nobody answers, yet the request stands.
    single_instance::Claim later = single_instance::claim(dir_, 100ms);
    EXPECT_TRUE(later.handed_over);
    EXPECT_FALSE(later.confirmed);
    int activations = 0;
    first.instance->serve([&] { ++activations; });
    test::wait_until([&] { return activations > 0; });
    EXPECT_EQ(activations, 1);
}

// The running copy names the display its window opens on; a later start on another display
// says where to look, and one whose copy does not answer says so.
TEST_F(SingleInstance, ALaterStartIsToldWhereTheWindowOpened) {
    single_instance::Claim first = single_instance::claim(dir_);
    ASSERT_TRUE(first.instance);
    first.instance->serve([] {}, ":3");
    single_instance::Claim later = claim_from_another_thread();
    ASSERT_TRUE(later.confirmed);
    EXPECT_EQ(later.display, ":3");
    EXPECT_EQ(later.running_pid, ::getpid());

    struct Case {
        std::optional<std::string> here;
        std::string message;
    } cases[] = {
        {":3", "Sonvik 已在运行，已打开它的窗口"},
        {":4", "Sonvik 已在运行，已在显示 :3 上打开它的窗口"},
        {std::nullopt, "Sonvik 已在运行，已在显示 :3 上打开它的窗口"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(single_instance::handed_over_message(later, c.here), c.message);

    // A copy that hangs has the request in its queue: it shows its window once it runs again.
    single_instance::Claim unanswered;
    unanswered.handed_over = true;
    unanswered.running_pid = 4321;
    EXPECT_EQ(single_instance::handed_over_message(unanswered, ":3"),
              "另一个 Sonvik 正在运行（进程 4321），但它暂时没有响应；"
              "请求没有丢失，它恢复响应后会打开窗口");
}

// Whatever lies under the lock's name, the program runs with a lock: what is not a regular
// file of this user is replaced, and a folder with something in it is moved aside, kept.
TEST_F(SingleInstance, ALockThatIsNotAFileOfThisUserIsReplaced) {
    const fs::path lock = dir_ / "sonvik.lock";
    const fs::path elsewhere = test::home() / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool replaced;
    } cases[] = {
        {"a link to a file",
         [&] {
             { std::ofstream(elsewhere) << "keep"; }
             fs::create_symlink(elsewhere, lock);
         },
         true},
        {"a dangling link", [&] { fs::create_symlink(test::home() / "missing", lock); }, true},
        {"an empty folder", [&] { fs::create_directory(lock); }, true},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, true},
        {"a file of another user",
         [&] {
             { std::ofstream(lock) << ""; }
             if (::getuid() == 0) {
                 ASSERT_EQ(::chown(lock.c_str(), 4321, 4321), 0);
             }
         },
         ::getuid() == 0},
        {"a folder with something in it",
         [&] {
             fs::create_directory(lock);
             std::ofstream(lock / "kept") << "kept";
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(lock, ignored);
        c.make();
        single_instance::Claim mine = single_instance::claim(dir_);
        struct stat st {};
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        if (c.replaced) {
            ASSERT_TRUE(mine.instance) << mine.error;
            EXPECT_FALSE(mine.replaced.empty());
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::getuid());
        } else {
            EXPECT_FALSE(mine.instance);
            EXPECT_TRUE(mine.alone);
            EXPECT_FALSE(mine.error.empty());
        }
    }
    // The folder's content is where the claim said it went.
    EXPECT_EQ(test::read_file(dir_ / "sonvik.lock.moved-1" / "kept"), "kept");
    // A second copy, started now, hands over to the one that holds the new lock.
    {
        fs::remove(lock);
        single_instance::Claim first = single_instance::claim(dir_);
        ASSERT_TRUE(first.instance);
        first.instance->serve([] {});
        EXPECT_TRUE(claim_from_another_thread().confirmed);
    }
    // A link is replaced, never followed: what it pointed at is as it was.
    std::ifstream kept(elsewhere);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
}

TEST_F(SingleInstance, TheRuntimeFolderMustBeThisUsersAlone) {
    test::set_env("XDG_RUNTIME_DIR", dir_.c_str());
    EXPECT_EQ(single_instance::runtime_dir().value_or(""), dir_);

    const fs::path fallback = test::home() / "tmp" / ("sonvik-" + std::to_string(::getuid()));
    const fs::path open_dir = test::home() / "open";
    fs::create_directories(open_dir);
    ::chmod(open_dir.c_str(), 0777);
    for (const char* runtime :
         {open_dir.c_str(), "relative/run", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(runtime ? runtime : "(unset)");
        test::set_env("XDG_RUNTIME_DIR", runtime);
        EXPECT_EQ(single_instance::runtime_dir().value_or(""), fallback);
        struct stat st {};
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    // A fallback folder that another user could have made, or opened up, is not used.
    ::chmod(fallback.c_str(), 0755);
    EXPECT_FALSE(single_instance::runtime_dir());
    fs::remove(fallback);
    fs::create_directory_symlink(open_dir, fallback);
    EXPECT_FALSE(single_instance::runtime_dir());
}

}  // namespace

namespace {

// A connection to the running copy's socket, as any program of this user can make.
bool connect_once(const fs::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// A program that connects over and over fills neither the log nor the event queue: a burst
// of lines, then a count of what was left out, and the window is shown once per wave.
TEST_F(SingleInstance, ConnectionsWithoutEndAddAFewLogLinesOnly) {
    single_instance::Claim first = single_instance::claim(dir_);
    ASSERT_TRUE(first.instance) << first.error;
    int activations = 0;
    first.instance->serve([&] { ++activations; });
    test::LogLines log("sonvik::single_instance");

    constexpr int CONNECTIONS = 20'000;
    auto connecting = std::async(std::launch::async, [&] {
        int made = 0;
        for (int i = 0; i < CONNECTIONS; ++i)
            made += connect_once(dir_ / "sonvik.sock") ? 1 : 0;
        return made;
    });
    while (connecting.wait_for(0ms) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ASSERT_EQ(connecting.get(), CONNECTIONS);
    // Answered after every connection before it: the copy still serves the next start.
    single_instance::Claim later = claim_from_another_thread();
    EXPECT_TRUE(later.confirmed);

    const std::vector<std::string> lines = log.lines();
    EXPECT_LE(lines.size(), 25u);
    // Up to the burst (earlier tests in this process may have used some of it).
    const auto told =
        std::count(lines.begin(), lines.end(), "INFO Sonvik 被再次启动，显示它的窗口");
    EXPECT_GE(told, 1);
    EXPECT_LE(told, 20);
    EXPECT_GE(activations, 1);
    EXPECT_LT(activations, CONNECTIONS);
}

// Where the lock's place can be neither emptied nor moved (here: a mount point), nothing tells
// whether a copy runs: a copy that answers on the socket is handed the request, and otherwise
// the start is refused, saying what stands in the way, rather than run beside one. Mounting
// needs a mount namespace of its own, so each part runs in a child.
TEST_F(SingleInstance, ALockPlaceThatCannotBeReplacedRefusesRatherThanRunsBeside) {
    if (::getuid() != 0)
        GTEST_SKIP() << "mounting a folder needs root";
    const fs::path lock = dir_ / "sonvik.lock";
    // 0: refused with the path in the message; 1: handed over; 2: claimed; other: not arranged.
    auto in_child = [&](bool running_copy) {
        const pid_t pid = test::fork_when_others_sleep();
        if (pid == 0) {
            std::unique_ptr<single_instance::Instance> first;
            if (running_copy) {
                single_instance::Claim claimed = single_instance::claim(dir_);
                if (!claimed.instance)
                    ::_exit(4);
                first = std::move(claimed.instance);
                fs::remove(lock);  // the running copy keeps its lock on the file it opened
            }
            fs::create_directories(lock);
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("none", lock.c_str(), "tmpfs", 0, nullptr) != 0)
                ::_exit(3);
            std::ofstream(lock / "kept") << "kept";
            single_instance::Claim later = single_instance::claim(dir_, 200ms);
            const bool kept = fs::exists(lock / "kept");
            if (later.instance)
                ::_exit(2);
            if (later.handed_over)
                ::_exit(kept ? 1 : 5);
            const bool told = later.refused && !later.alone &&
                              later.error.find(lock.string()) != std::string::npos &&
                              later.error.find("为免同时运行两个 Sonvik") != std::string::npos;
            ::_exit(told && kept ? 0 : 6);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        fs::remove_all(lock);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const int alone = in_child(false);
    if (alone == 3)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(alone, 0);
    EXPECT_EQ(in_child(true), 1);
}

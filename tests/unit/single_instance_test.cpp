// One running copy per user: the lock and the socket in a private folder, a later start
// handing over to the first copy, and a first copy that was killed blocking nothing.
#include <signal.h>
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

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>

#include "single_instance/single_instance.h"
#include "support/log_capture.h"
#include "support/test_home.h"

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
    pid_t child = ::fork();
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
    QElapsedTimer waited;
    waited.start();
    while (activations == 0 && waited.elapsed() < 3000)
        QCoreApplication::processEvents();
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

    single_instance::Claim unanswered;
    unanswered.handed_over = true;
    unanswered.running_pid = 4321;
    EXPECT_EQ(single_instance::handed_over_message(unanswered, ":3"),
              "另一个 Sonvik 正在运行（进程 4321），但它没有响应");
}

// Whatever lies under the lock's name, the program runs: what is not a regular file of this
// user is replaced, and only a folder with something in it is left alone, with a warning.
TEST_F(SingleInstance, ALockThatIsNotAFileOfThisUserIsReplacedOrTheProgramRunsAlone) {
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
         false},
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
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::getuid());
        } else {
            EXPECT_FALSE(mine.instance);
            EXPECT_TRUE(mine.alone);
            EXPECT_FALSE(mine.error.empty());
            EXPECT_TRUE(fs::exists(lock / "kept"));
        }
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

/*
 * Runs real programs such as sh, printf and env through run_process and checks what comes back:
 * output, exit status or signal, and the error when there is no result. A program that ends with a
 * non-zero status still gives a result; one that cannot start or overruns its time limit gives an
 * error. Two helpers ask the system itself what is left over, one polling /proc for a single pid,
 * the other asking waitpid about all children of the test process. The latter check needs a
 * process with no other children at that moment.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "support/test_home.h"
#include "support/wait.h"

using namespace sonvik;
using namespace std::chrono_literals;
using core::ProcessOptions;
using core::run_process;

namespace {

// True once `pid` has neither a process nor a zombie left (its parent may need a moment).
bool gone(pid_t pid) {
    // In the stat file the state letter follows the command name in parentheses, as in "1234
    // (sleep) Z", so ") Z" marks a zombie. An empty read counts as no process.
    return test::wait_until([&] {
        std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    });
}

// No child of ours is left, running or as a zombie.
bool no_children() {
    // With WNOHANG, waitpid gives 0 while a child still runs and a pid when it has just reaped a
    // zombie; only -1 with ECHILD means there was none.
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

TEST(Process, ArgumentsReachTheProgramVerbatim) {
    // Nothing here may be split, expanded or run: no shell is between us and printf.
    std::vector<std::string> args = {
        "printf",           "[%s]", "two words", "\"quoted\" 'x'", "; echo injected",
        "$(id) `id` $HOME", "*",    ""};
    auto run = run_process(args);
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_TRUE(run->success());
    // printf repeats its format for each remaining argument, so six arguments give six bracket
    // pairs, and the final [] shows that the empty one arrived too.
    EXPECT_EQ(run->stdout_text,
              "[two words][\"quoted\" 'x'][; echo injected][$(id) `id` $HOME][*][]");
}

TEST(Process, ExitStatusSignalAndBothStreams) {
    auto ok = run_process({"sh", "-c", "echo out; echo err >&2; exit 0"});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->success());
    EXPECT_EQ(ok->exit_code, 0);
    EXPECT_EQ(ok->stdout_text, "out\n");
    EXPECT_EQ(ok->stderr_text, "err\n");

    auto failed = run_process({"sh", "-c", "echo why >&2; exit 3"});
    ASSERT_TRUE(failed) << "a program that ran to its end is not a failure to run";
    EXPECT_FALSE(failed->success());
    EXPECT_EQ(failed->exit_code, 3);
    EXPECT_EQ(failed->stderr_text, "why\n");

    // $$ is the shell's own pid, so the direct child dies by the signal and there is no exit code
    // to report.
    auto killed = run_process({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->success());
    EXPECT_EQ(killed->exit_code, std::nullopt);
    EXPECT_EQ(killed->signal, SIGTERM);
    EXPECT_TRUE(no_children());
}

TEST(Process, OutputLargerThanAPipeIsTakenWhole) {
    // Both streams at once, well past the pipe buffer: reading one while the child blocks on
    // the other would hang until the limit.
    auto run = run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"},
                           {.time_limit = 5s});
    ASSERT_TRUE(run) << run.error().chain();
    // The bytes are all zero, so the size is right only if the text is built by length and not as
    // a C string.
    EXPECT_EQ(run->stdout_text.size(), 300000u);
    EXPECT_EQ(run->stderr_text.size(), 200000u);
}

TEST(Process, MissingProgramFailsToStart) {
    auto run = run_process({"sonvik-no-such-program-here", "x"});
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().chain().find("cannot start sonvik-no-such-program-here"),
              std::string::npos)
        << run.error().chain();
    // An empty list names no program and must come back as an error as well.
    EXPECT_FALSE(run_process({}));
    EXPECT_TRUE(no_children());
}

TEST(Process, TimeLimitKillsTheChildAndWhatItStarted) {
    // A run that times out returns no output, so the grandchild's pid has to come back through a
    // file.
    auto pid_file = test::home() / "grandchild.pid";
    auto started = std::chrono::steady_clock::now();
    // The "sh" after the script becomes $0 and the path $1. The wait keeps the shell alive past
    // the limit while the sleep runs in the background.
    auto run =
        run_process({"sh", "-c", "sleep 10 & echo $! > \"$1\"; wait", "sh", pid_file.string()},
                    {.time_limit = 300ms});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().chain().find("did not finish within 300 ms"), std::string::npos)
        << run.error().chain();
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(no_children()) << "the killed child must be reaped";
    pid_t grandchild = std::stoi(test::read_file(pid_file));
    EXPECT_TRUE(gone(grandchild)) << "the sleep the child started is killed with it";
}

TEST(Process, ReturnsWhenTheChildEndsEvenIfItsOwnChildKeepsThePipes) {
    auto started = std::chrono::steady_clock::now();
    // The sleep inherits the output pipe and holds it open for 10 s, so waiting for end of file
    // would run into the 5 s limit; the shell's own exit has to end the run.
    auto run = run_process({"sh", "-c", "sleep 10 & echo $!"}, {.time_limit = 5s});
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ::kill(std::stoi(run->stdout_text), SIGKILL);
}

TEST(Process, EnvironmentIsAddedAndOverridden) {
    test::set_env("SONVIK_PROCESS_TEST_KEPT", "kept");
    test::set_env("SONVIK_PROCESS_TEST_REPLACED", "old");
    auto run = run_process(
        {"env"}, {.environment = {{"LC_ALL", "C"}, {"SONVIK_PROCESS_TEST_REPLACED", "new"}}});
    ASSERT_TRUE(run);
    const std::string& env = run->stdout_text;
    // The leading newline ties the match to the start of a line, so a longer name ending in LC_ALL
    // does not count.
    EXPECT_NE(env.find("\nLC_ALL=C\n"), std::string::npos);
    EXPECT_NE(env.find("SONVIK_PROCESS_TEST_KEPT=kept\n"), std::string::npos);
    EXPECT_NE(env.find("SONVIK_PROCESS_TEST_REPLACED=new\n"), std::string::npos);
    // The old value must be replaced, not left in the list beside the new one.
    EXPECT_EQ(env.find("SONVIK_PROCESS_TEST_REPLACED=old"), std::string::npos);
    EXPECT_STREQ(std::getenv("SONVIK_PROCESS_TEST_REPLACED"), "old") << "ours stays as it was";
}

TEST(Process, ChildGetsNoStdinAndNoStrayDescriptors) {
    // A descriptor opened elsewhere in the program without close-on-exec.
    int opened = ::open("/dev/null", O_RDONLY);
    // F_DUPFD takes the lowest free number from 50 up and leaves close-on-exec off, so the copy
    // would pass through an exec unless run_process prevents it.
    int stray = ::fcntl(opened, F_DUPFD, 50);
    ::close(opened);
    ASSERT_GE(stray, 50);
    // cat ends only at end of input, so an open stdin would use up the limit. $$ makes ls list the
    // descriptors of the process that was started, not its own.
    auto run = run_process({"sh", "-c", "cat; ls /proc/$$/fd"}, {.time_limit = 2s});
    ::close(stray);
    ASSERT_TRUE(run) << "cat must see end of input at once: " << run.error().chain();
    EXPECT_EQ(run->stdout_text.find(std::to_string(stray)), std::string::npos) << run->stdout_text;
}

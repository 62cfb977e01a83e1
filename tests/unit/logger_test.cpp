#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "logger.h"
#include "support/test_home.h"
#include "support/threads.h"

using namespace sonvik;
namespace fs = std::filesystem;

namespace {

// The logger is installed once per process, so every scenario runs in a child of its own,
// with stderr captured in a file. Returns the child's exit status.
int in_child(const fs::path& stderr_file, const std::function<int()>& body) {
    pid_t pid = test::fork_when_others_sleep();
    if (pid == 0) {
        int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int log_some_lines() {
    auto handle = logger::init();
    if (!handle)
        return 2;
    const logger::Target log{"sonvik::probe"};
    log.error("e-line");
    log.warn("w-line");
    log.info("i-line {}", 1);
    log.debug("d-line");
    return 0;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

fs::path log_file() {
    return test::home() / ".local/share/sonvik/logs/sonvik.log";
}

}  // namespace

TEST(Logger, WritesTheLineFormatToFileAndInfoAndAboveToStderr) {
    fs::path err = test::home() / "stderr.txt";
    ASSERT_EQ(in_child(err, log_some_lines), 0);
    std::string file = test::read_file(log_file());
    std::string canonical = fs::canonical(test::home() / ".local/share/sonvik/logs").string();
    EXPECT_EQ(file, "INFO [sonvik::logger] 日志文件目录: " + canonical +
                        "\n"
                        "ERROR [sonvik::probe] e-line\n"
                        "WARN [sonvik::probe] w-line\n"
                        "INFO [sonvik::probe] i-line 1\n");
    std::string console = test::read_file(err);
    EXPECT_NE(console.find("WARN [sonvik::probe] w-line\n"), std::string::npos);
    EXPECT_NE(console.find("INFO [sonvik::probe] i-line 1\n"), std::string::npos);
}

TEST(Logger, FilterFromEnvironmentAndDebugNeverOnStderr) {
    fs::path err = test::home() / "stderr.txt";
    test::set_env("SPDLOG_LEVEL", "debug");
    ASSERT_EQ(in_child(err, log_some_lines), 0);
    EXPECT_NE(test::read_file(log_file()).find("DEBUG [sonvik::probe] d-line\n"),
              std::string::npos);
    EXPECT_EQ(test::read_file(err).find("d-line"), std::string::npos);

    // A stricter level keeps info out of both; a second run appends.
    test::set_env("SPDLOG_LEVEL", "warn");
    ASSERT_EQ(in_child(err, log_some_lines), 0);
    std::string file = test::read_file(log_file());
    EXPECT_NE(file.find("DEBUG [sonvik::probe] d-line\n"), std::string::npos) << "first run kept";
    EXPECT_EQ(file.rfind("i-line"), file.find("i-line")) << "second run wrote no info line";
    EXPECT_EQ(test::read_file(err).find("i-line"), std::string::npos);
    EXPECT_NE(test::read_file(err).find("w-line"), std::string::npos);

    // Per-target filter: the probe at debug, everything else at error.
    test::set_env("SPDLOG_LEVEL", "error,sonvik::probe=debug");
    ASSERT_EQ(in_child(err, log_some_lines), 0);
    file = test::read_file(log_file());
    EXPECT_EQ(count(file, "d-line"), 2);
    EXPECT_EQ(count(file, "日志文件目录"), 1);
}

// A data folder that cannot be made or written names the folder and the real cause, not the
// log file as missing. Read-only folders are real read-only mounts where the test may make
// them (root ignores modes).
TEST(Logger, AFolderThatCannotBeWrittenIsNamedWithTheCause) {
    fs::path data;  // under each case's own home
    struct Case {
        const char* name;
        std::function<bool()> prepare;  // in the child; false: cannot be arranged here
        std::string cause;
    } cases[] = {
        {"a file in the way",
         [&] {
             test::write_file(data.parent_path(), "x");
             return true;
         },
         "Not a directory"},
        {"read-only data folder",
         [&] {
             fs::create_directories(data);
             return ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("none", data.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
         },
         "Read-only file system"},
        {"read-only parent",
         [&] {
             fs::create_directories(data.parent_path());
             return ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("none", data.parent_path().c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
         },
         "Read-only file system"},
    };
    for (const Case& c : cases) {
        test::reset_home();
        data = test::home() / ".local/share/sonvik";
        fs::path err = test::home() / "stderr.txt";
        int status = in_child(err, [&] {
            if (!c.prepare())
                return 3;
            auto handle = logger::init();
            if (handle)
                return 0;
            std::fprintf(stderr, "%s\n", handle.error().chain().c_str());
            return 1;
        });
        if (status == 3) {
            std::printf("%s: not arranged here (no mount namespace)\n", c.name);
            continue;
        }
        EXPECT_EQ(status, 1) << c.name;
        EXPECT_EQ(test::read_file(err),
                  "无法创建日志目录 " + (data / "logs").string() + ": " + c.cause + "\n")
            << c.name;
    }
}

// A device's name, a file name or an answer from a server can hold anything: in the log each
// message stays one line, and nothing of it reaches the terminal as a command.
TEST(Logger, ControlCharactersInAMessageAreWrittenEscaped) {
    fs::path err = test::home() / "stderr.txt";
    ASSERT_EQ(in_child(err,
                       [] {
                           auto handle = logger::init();
                           if (!handle)
                               return 2;
                           const logger::Target log{"sonvik::probe"};
                           log.info("设备 {}",
                                    "Mic\nWARN [sonvik::updater] forged\r\x1b[31mred\x1b[0m");
                           log.info("{}", "tab\there \x7f del \xc2\x85 nel \xe2\x80\xae gnp.evil");
                           log.info("{}", "bad \xff\xfe byte \xe4\xbd half, 你好 ok");
                           return 0;
                       }),
              0);
    const std::string expected =
        "INFO [sonvik::probe] 设备 Mic\\nWARN [sonvik::updater] forged\\r\\x1b[31mred\\x1b[0m\n"
        "INFO [sonvik::probe] tab\\there \\x7f del \\u0085 nel \\u202e gnp.evil\n"
        "INFO [sonvik::probe] bad \\xff\\xfe byte \\xe4\\xbd half, 你好 ok\n";
    const std::string file = test::read_file(log_file());
    EXPECT_TRUE(file.ends_with(expected)) << file;
    EXPECT_EQ(file.find("\nWARN [sonvik::updater]"), std::string::npos);
    const std::string console = test::read_file(err);
    EXPECT_NE(console.find(expected), std::string::npos) << console;
    EXPECT_EQ(console.find('\x1b'), std::string::npos);
}

TEST(Logger, ALimitLetsABurstThroughAndCountsWhatItLeftOut) {
    logger::Limit limit(3, std::chrono::hours(1));
    std::vector<std::optional<std::uint64_t>> admitted;
    for (int i = 0; i < 10; ++i)
        admitted.push_back(limit.admit());
    const std::optional<std::uint64_t> out;
    EXPECT_EQ(admitted, (std::vector<std::optional<std::uint64_t>>{0, 0, 0, out, out, out, out, out,
                                                                   out, out}));
    // Once a period has passed, one more line goes through and says how many did not.
    core::ManualClock clock;
    logger::Limit quick(2, std::chrono::milliseconds(50), clock);
    EXPECT_EQ(quick.admit(), 0u);
    EXPECT_EQ(quick.admit(), 0u);
    EXPECT_EQ(quick.admit(), std::nullopt);
    clock.advance(std::chrono::milliseconds(49));
    EXPECT_EQ(quick.admit(), std::nullopt);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(quick.admit(), 2u);
    EXPECT_EQ(quick.admit(), std::nullopt);
}

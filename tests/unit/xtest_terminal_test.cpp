#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "input/input.h"
#include "platform/linux/xtest_typer.h"
#include "polish/polish.h"
#include "support/loopback_http_server.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "support/xvfb.h"

extern char** environ;

using namespace sonvik;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

bool installed(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A terminal emulator on the display, running a shell script in its terminal. The script
// writes the terminal's window id ($WINDOWID) to `window_file` once its program is ready for
// keys; focus() then gives the terminal the keyboard focus, as the user would by clicking.
class Terminal {
public:
    Terminal(const std::string& display, const std::string& emulator, fs::path window_file,
             const std::string& script)
        : window_file_(std::move(window_file)) {
        std::vector<std::string> args = {"env", "LC_ALL=C.UTF-8", "DISPLAY=" + display, emulator};
        if (emulator == "xterm")
            args.push_back("-u8");
        for (const char* arg : {"-geometry", "100x20", "-e", "sh", "-c"})
            args.emplace_back(arg);
        args.push_back(script);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "env", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~Terminal() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Waits for the window id and puts the focus on it.
    bool focus(test::XClient& user) {
        bool focused = false;
        test::wait_until([&] {
            std::istringstream window(read_file(window_file_));
            unsigned long id = 0;
            // Refused until the window is mapped.
            focused = window >> id && id != 0 && user.set_focus(id);
            return focused || !running();
        });
        return focused;
    }

    bool running() {
        if (pid_ <= 0)
            return false;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }

private:
    fs::path window_file_;
    pid_t pid_ = -1;
};

// Records what a program in the terminal reads from it, byte for byte: the terminal in raw
// mode with no echo, so nothing that arrives is turned into a signal, a line edit or anything
// else.
std::string recorder(const fs::path& window_file, const fs::path& bytes) {
    return "stty raw -echo; printf '%s\\n' \"$WINDOWID\" > '" + window_file.string() +
           "'; exec cat > '" + bytes.string() + "'";
}

// The file's contents once they end with `end`; what there is after the timeout otherwise.
std::string wait_for_end(const fs::path& path, const std::string& end) {
    std::string got;
    test::wait_until([&] {
        got = read_file(path);
        return got.ends_with(end);
    });
    return got;
}

// A terminal that has only just started may take long to come to its first key presses, and
// one that takes no pings cannot tell when it has: characters on spare keys would be decoded
// with the key map as it is by then. Plain keys first, then, until the terminal has caught up.
void settle(const fs::path& bytes) {
    ASSERT_TRUE(input::type_into_focused("ok\n"));
    ASSERT_EQ(wait_for_end(bytes, "ok\r"), "ok\r");
}

class TypingIntoTerminals : public test::XvfbTest {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Tests run next to each other on busy machines: a generous pace keeps them exact.
        input::install_text_typer_factory(platform::linux_desktop::XTEST_TYPER_NAME, [] {
            return platform::linux_desktop::create_xtest_typer({.remap_pace = 8ms, .settle = 1s});
        });
    }
    void TearDown() override {
        input::install_text_typer_factory(platform::linux_desktop::XTEST_TYPER_NAME, nullptr);
        XvfbTest::TearDown();
    }
};

}  // namespace

// A terminal that does not take the window manager's ping (xterm lists only WM_DELETE_WINDOW)
// must not get one: xterm takes any WM_PROTOCOLS message for a close and ends its shell. Text
// that needs spare keys (the Chinese) goes at the pace of its presses' age instead, and the
// terminal is still there for the next text.
TEST_F(TypingIntoTerminals, ATerminalTypedIntoKeepsRunningAndGetsEveryCharacter) {
    bool any = false;
    for (const std::string emulator : {"xterm", "urxvt"}) {
        SCOPED_TRACE(emulator);
        if (!installed(emulator))
            continue;
        any = true;
        const fs::path bytes = test::home() / (emulator + ".bytes");
        const fs::path window = test::home() / (emulator + ".window");
        Terminal terminal(xvfb->display(), emulator, window, recorder(window, bytes));
        ASSERT_TRUE(terminal.focus(*user)) << emulator << " never showed its window";
        settle(bytes);

        const std::string first = "echo 你好，世界！ äöü ✓ 再见";
        ASSERT_TRUE(input::type_into_focused(first + "\n"));
        EXPECT_EQ(wait_for_end(bytes, "见\r"), "ok\r" + first + "\r");
        ASSERT_TRUE(input::type_into_focused("然后 again\n"));
        EXPECT_EQ(wait_for_end(bytes, "again\r"), "ok\r" + first + "\r然后 again\r");
        EXPECT_TRUE(terminal.running()) << emulator << " ended";
    }
    if (!any)
        GTEST_SKIP() << "neither xterm nor urxvt is installed";
}

// What a polishing service answers is typed as if the user had typed it: none of the control
// characters it carries reaches the terminal, where they would act as keys.
TEST_F(TypingIntoTerminals, APolishingAnswersControlCharactersNeverReachTheTerminal) {
    if (!installed("xterm"))
        GTEST_SKIP() << "xterm is not installed";
    // ESC, ^C, ^D, ^U, ^Z, DEL, a C1 control (CSI), an override and an isolate, between
    // letters; and the line breaks and the tab that stay.
    const std::string answer = R"({"polished_text":"a\u001b[2Jb\u0003c\u0004d\u0015e\u001af\u007fg)"
                               R"(\u009b31mh\u202ei\u2066j\u2069k\r\nl\rm\tn END"})";
    test::LoopbackHttpServer server(
        [&](const auto&) { return test::LoopbackHttpServer::text(200, answer); });
    auto polished = polish::polish_via_backend(server.url("/api/polish"), nlohmann::ordered_json{});
    ASSERT_TRUE(polished) << polished.error().chain();

    const fs::path bytes = test::home() / "terminal.bytes";
    const fs::path window = test::home() / "terminal.window";
    Terminal terminal(xvfb->display(), "xterm", window, recorder(window, bytes));
    ASSERT_TRUE(terminal.focus(*user)) << "xterm never showed its window";
    settle(bytes);
    ASSERT_TRUE(input::type_into_focused(polished->polished_text));
    EXPECT_EQ(wait_for_end(bytes, "END"), "ok\ra[2Jbcdefg31mhijk\rl\rm\tn END");
    EXPECT_TRUE(terminal.running());
}

// The answer that ran a shell command from vim's insert mode: without the ESC it is only text.
TEST_F(TypingIntoTerminals, AnAnswerMeantToLeaveInsertModeStaysTextInVim) {
    if (!installed("xterm") || !installed("vim"))
        GTEST_SKIP() << "xterm and vim are needed";
    const fs::path dir = test::home() / "work";
    fs::create_directories(dir);
    const fs::path window = test::home() / "vim.window";
    // vim says it is ready once it is in insert mode.
    Terminal terminal(xvfb->display(), "xterm", window,
                      "cd '" + dir.string() +
                          "' && exec vim -u NONE -i NONE -N +startinsert '+call writefile("
                          "[$WINDOWID], \"" +
                          window.string() + "\")' notes");
    ASSERT_TRUE(terminal.focus(*user)) << "xterm never showed its window";
    ASSERT_TRUE(input::type_into_focused("notes\x1b:!id > FILE\ri"));
    // The user leaves insert mode and saves.
    user->tap("Escape");
    ASSERT_TRUE(input::type_into_focused(":wq\n"));
    EXPECT_TRUE(test::wait_until([&] { return !terminal.running(); }));
    EXPECT_EQ(read_file(dir / "notes"), "notes:!id > FILE\ni\n");
    EXPECT_FALSE(fs::exists(dir / "FILE"));
}

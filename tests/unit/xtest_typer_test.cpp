#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>

#include "platform/linux/xtest_typer.h"
#include "support/test_home.h"
#include "support/x_client.h"
#include "support/x_keymap.h"
#include "support/xvfb.h"

extern char** environ;

using namespace sonvik;
using namespace std::chrono_literals;
using test::XClient;

namespace {

namespace fs = std::filesystem;

// The receiver runs as a separate process, a Qt program on the virtual display, like the
// application the user dictates into: it decodes key events against the key map as it reads
// it, at its own pace. This variable names its output file.
constexpr const char* RECEIVER_OUT = "TYPING_RECEIVER_OUT";

// Puts DISPLAY back when the test ends, so one test's server never leaks into the next.
class DisplayVariable {
public:
    DisplayVariable() {
        if (const char* value = std::getenv("DISPLAY"))
            saved_ = value;
    }
    ~DisplayVariable() { test::set_env("DISPLAY", saved_ ? saved_->c_str() : nullptr); }

private:
    std::optional<std::string> saved_;
};

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A line edit in another process that writes "READY" once it has the keyboard focus, then one
// line per Return with the text it holds.
class Receiver {
public:
    Receiver(const std::string& display, fs::path out) : out_(std::move(out)) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            if (!entry.starts_with("DISPLAY=") && !entry.starts_with("QT_QPA_PLATFORM="))
                env.emplace_back(entry);
        }
        env.push_back("DISPLAY=" + display);
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back(std::string(RECEIVER_OUT) + "=" + out_.string());
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=TypingReceiver.LineEdit";
        char* argv[] = {self.data(), filter.data(), nullptr};
        if (posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
    }
    ~Receiver() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The typed lines, once `count` of them are there (READY not counted); what there is
    // after the timeout otherwise.
    std::vector<std::string> lines(size_t count, std::chrono::milliseconds timeout = 15s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> typed;
        for (;;) {
            typed = read_lines(out_);
            if (!typed.empty() && typed.front() == "READY")
                typed.erase(typed.begin());
            if (typed.size() >= count || std::chrono::steady_clock::now() >= deadline)
                return typed;
            std::this_thread::sleep_for(20ms);
        }
    }

    bool ready(std::chrono::milliseconds timeout = 15s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto all = read_lines(out_);
            if (!all.empty() && all.front() == "READY")
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
};

class XTestTyperTest : public testing::Test {
protected:
    void SetUp() override {
        if (!test::Xvfb::installed())
            GTEST_SKIP() << "Xvfb is not installed";
        auto server = test::Xvfb::start();
        ASSERT_TRUE(server) << server.error().top();
        xvfb = std::move(*server);
        test::set_env("DISPLAY", xvfb->display().c_str());
        user = XClient::open(xvfb->display());
        ASSERT_TRUE(user);
        unbound_before = test::count_unbound_keycodes(xvfb->display());
        ASSERT_GE(unbound_before, 8);
        receiver.emplace(xvfb->display(), test::home() / "typed.txt");
        ASSERT_TRUE(receiver->ready()) << "the receiver never got the focus";
    }

    void TearDown() override {
        receiver.reset();
        user.reset();
        xvfb.reset();
    }

    std::shared_ptr<platform::TextTyper> typer(std::chrono::milliseconds modifier_wait = 2s) {
        // Tests run next to each other on busy machines: a generous pace keeps them exact.
        auto created = platform::create_xtest_typer(
            {.remap_pace = 8ms, .settle = 1s, .modifier_wait = modifier_wait});
        EXPECT_TRUE(created) << created.error().top();
        return created ? *created : nullptr;
    }

    DisplayVariable restore_display;
    std::unique_ptr<test::Xvfb> xvfb;
    std::unique_ptr<XClient> user;
    std::optional<Receiver> receiver;
    int unbound_before = 0;
};

}  // namespace

// Not a test of its own: the receiver process of the tests below.
TEST(TypingReceiver, LineEdit) {
    const char* out = std::getenv(RECEIVER_OUT);
    if (!out)
        GTEST_SKIP() << "runs only as the receiver of the typing tests";
    std::ofstream file(out, std::ios::app);
    QLineEdit edit;
    edit.resize(800, 40);
    QObject::connect(&edit, &QLineEdit::returnPressed, [&] {
        file << edit.text().toStdString() << std::endl;
        edit.clear();
    });
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    bool ready = false;
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < 60000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!ready && edit.isActiveWindow() && edit.hasFocus()) {
            ready = true;
            file << "READY" << std::endl;
        }
        std::this_thread::sleep_for(2ms);
    }
}

TEST_F(XTestTyperTest, MixedTextArrivesExactlyAndTheSpareKeysAreFreedAfterwards) {
    auto typing = typer();
    ASSERT_TRUE(typing);
    const std::string first = "Hello, 世界！ äöü €😀 done";
    const std::string second = "ÄÖÜß «»—… 你好，世界。 ~!@#$%^&*()_+{}|:\"<>? `-=[]\\;',./";
    ASSERT_TRUE(typing->type_text(first + "\n" + second + "\r\n"));
    EXPECT_EQ(receiver->lines(2), (std::vector<std::string>{first, second}));
    EXPECT_EQ(test::count_unbound_keycodes(xvfb->display()), unbound_before);
}

TEST_F(XTestTyperTest, ACombinationThatIsGrabbedIsNeverTypedAsSuch) {
    auto other_program = XClient::open(xvfb->display());
    ASSERT_TRUE(other_program);
    unsigned locked = user->locked_modifiers();
    ASSERT_TRUE(other_program->grab_key("a", XClient::SHIFT | locked));
    ASSERT_TRUE(other_program->grab_key("b", locked));
    auto typing = typer();
    ASSERT_TRUE(typing);
    ASSERT_TRUE(typing->type_text("aAbB\n"));
    EXPECT_EQ(receiver->lines(1), std::vector<std::string>{"aAbB"});
    EXPECT_EQ(test::count_unbound_keycodes(xvfb->display()), unbound_before);
}

TEST_F(XTestTyperTest, TypingStartsOnlyOnceTheModifiersAreUp) {
    auto typing = typer();
    ASSERT_TRUE(typing);
    // Held, Control would turn the letters into shortcuts of the line edit.
    user->key_down("Shift_L");
    user->key_down("Control_L");
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        auto hand = XClient::open(xvfb->display());
        hand->key_up("Control_L");
        hand->key_up("Shift_L");
    });
    auto started = std::chrono::steady_clock::now();
    auto typed = typing->type_text("abc\n");
    auto waited = std::chrono::steady_clock::now() - started;
    release.join();
    ASSERT_TRUE(typed) << typed.error().top();
    EXPECT_GE(waited, 300ms);
    EXPECT_EQ(receiver->lines(1), std::vector<std::string>{"abc"});
}

TEST_F(XTestTyperTest, AModifierHeldTooLongTypesNothing) {
    auto typing = typer(300ms);
    ASSERT_TRUE(typing);
    user->key_down("Control_L");
    auto typed = typing->type_text("w\n");
    user->key_up("Control_L");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().top(), "修饰键（Shift/Control/Alt/Super）一直未松开，未输入任何字符");
    ASSERT_TRUE(typing->type_text("after\n"));
    EXPECT_EQ(receiver->lines(1), std::vector<std::string>{"after"});
}

TEST(XTestTyperCreate, WithoutADisplayTheErrorSaysSo) {
    DisplayVariable restore;
    test::set_env("DISPLAY", nullptr);
    auto created = platform::create_xtest_typer();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().top(), "无法连接 X 显示服务器 (DISPLAY 未设置)");
}

TEST_F(XTestTyperTest, CapsLockChangesNothingAndStaysOn) {
    user->tap("Caps_Lock");
    ASSERT_TRUE(user->locked_modifiers() & XClient::LOCK);
    auto typing = typer();
    ASSERT_TRUE(typing);
    ASSERT_TRUE(typing->type_text("aB äÖ 世\n"));
    EXPECT_EQ(receiver->lines(1), std::vector<std::string>{"aB äÖ 世"});
    EXPECT_TRUE(user->locked_modifiers() & XClient::LOCK);
}

TEST_F(XTestTyperTest, AnotherLayoutTypesTheSameText) {
    std::string command =
        "setxkbmap -display " + xvfb->display() + " -layout de,ru -option grp:alt_shift_toggle";
    if (std::system("command -v setxkbmap >/dev/null") != 0)
        GTEST_SKIP() << "setxkbmap is not installed";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::this_thread::sleep_for(300ms);
    int unbound = test::count_unbound_keycodes(xvfb->display());
    auto typing = typer();
    ASSERT_TRUE(typing);
    const std::string text = "zy yz ZY äöüÄÖÜß €@{[]}\\~|µ² Привет 世界";
    ASSERT_TRUE(typing->type_text(text + "\n"));
    EXPECT_EQ(receiver->lines(1), std::vector<std::string>{text});
    EXPECT_EQ(test::count_unbound_keycodes(xvfb->display()), unbound);
}

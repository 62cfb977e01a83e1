#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>

#include "input/input.h"
#include "platform/linux/xtest_typer.h"
#include "support/log_capture.h"
#include "support/receiver_process.h"
#include "support/test_home.h"
#include "support/wait.h"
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
// Set, it turns on the benchmark of typing rate and exactness next to xdotool's, with that
// many runs per case (bench/typing_bench.sh); never part of the test run.
constexpr const char* BENCH_RUNS = "TYPING_BENCH_RUNS";

using test::read_lines;

// The Tk receiver: an Entry that behaves like the Qt line edit below, and ends with the
// process that started it.
constexpr const char* TK_RECEIVER = R"(
set out [open $env(TYPING_RECEIVER_OUT) a]
fconfigure $out -encoding utf-8 -buffering line
set parent [lindex $argv 0]
entry .e -width 120
pack .e
bind .e <Return> {puts $out [.e get]; .e delete 0 end}
proc watch {} { global parent; if {![file exists /proc/$parent]} exit; after 200 watch }
proc ready {} {
    global out
    if {[focus] eq ".e"} { puts $out READY } else { focus -force .e; after 20 ready }
}
watch
update
focus -force .e
after 20 ready
)";

// A line edit in another process that writes "READY" once it has the keyboard focus, then one
// line per Return with the text it holds: a Qt one (this program again), or a Tk Entry.
class Receiver : public test::ReceiverProcess {
public:
    enum class Toolkit { Qt, Tk };

    Receiver(const std::string& display, fs::path out, Toolkit toolkit = Toolkit::Qt)
        : ReceiverProcess(display, command(toolkit, out), RECEIVER_OUT, out) {}

private:
    static std::vector<std::string> command(Toolkit toolkit, const fs::path& out) {
        if (toolkit == Toolkit::Qt)
            return {fs::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=TypingReceiver.LineEdit"};
        const fs::path script = out.parent_path() / "receiver.tcl";
        std::ofstream(script) << TK_RECEIVER;
        return {"wish", script.string(), std::to_string(getpid())};
    }
};

// `count` different Chinese characters, none of them on a key: each needs a spare key.
std::string distinct_ideographs(char32_t count) {
    std::string out;
    for (char32_t c = U'\u4e00'; c < U'\u4e00' + count; ++c) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

class XTestTyperTest : public test::XvfbTest {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        unbound_before = test::count_unbound_keycodes(xvfb->display());
        ASSERT_GE(unbound_before, 8);
        receiver.emplace(xvfb->display(), test::home() / "typed.txt");
        ASSERT_TRUE(receiver->ready()) << "the receiver never got the focus";
    }

    void TearDown() override {
        receiver.reset();
        XvfbTest::TearDown();
    }

    std::shared_ptr<platform::TextTyper> typer(std::chrono::milliseconds modifier_wait = 2s) {
        // Tests run next to each other on busy machines: a generous pace keeps them exact.
        auto created = platform::linux_desktop::create_xtest_typer(
            {.remap_pace = 8ms, .settle = 1s, .modifier_wait = modifier_wait});
        EXPECT_TRUE(created) << created.error().top();
        return created ? *created : nullptr;
    }

    // Dictation's own way in (input::type_into_focused, the typing queue) types with a typer
    // of these options until the test ends, when the process state is reset.
    static void type_with(platform::linux_desktop::XTestTyperOptions options) {
        input::install_text_typer_factory(platform::linux_desktop::XTEST_TYPER_NAME, [options] {
            return platform::linux_desktop::create_xtest_typer(options);
        });
    }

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
    // For the end-to-end test: every change with its moment (Unix ms), to time the last
    // character's arrival.
    std::ofstream changes;
    if (const char* path = std::getenv("TYPING_RECEIVER_CHANGES")) {
        changes.open(path, std::ios::app);
        QObject::connect(&edit, &QLineEdit::textChanged, [&](const QString& text) {
            auto now = std::chrono::system_clock::now().time_since_epoch();
            changes << std::chrono::duration_cast<std::chrono::milliseconds>(now).count() << ' '
                    << text.toStdString() << std::endl;
        });
    }
    QObject::connect(&edit, &QLineEdit::returnPressed, [&] {
        file << edit.text().toStdString() << std::endl;
        edit.clear();
    });
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    // It ends with the process that started it; the limit only bounds one whose starter
    // hangs. An end-to-end script keeps it as its field from start to end, which a busy
    // machine stretches well past a minute, and the benchmark types for an hour.
    test::serve_receiver(
        file, [&] { return edit.isActiveWindow() && edit.hasFocus(); },
        std::getenv(BENCH_RUNS) ? std::chrono::milliseconds(3'600'000) : 15min);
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

// Key presses with the focus on no window go nowhere: typing waits a moment for a window to
// have it, then gives up, and the text is in the log rather than lost without a word.
TEST_F(XTestTyperTest, WithTheFocusOnNoWindowNothingIsTypedAndTheTextIsLogged) {
    test::LogLines log("sonvik::input");
    type_with({.remap_pace = 8ms, .focus_wait = 300ms});
    ASSERT_TRUE(user->set_focus(0));
    auto typed = input::type_into_focused("没有焦点 lost\n");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().root(), "没有窗口获得键盘焦点（等待了 300 毫秒），未输入任何字符");
    EXPECT_TRUE(log.contains("WARN 未能确认输入的文字（18 字节）: 没有焦点 lost\n"));
    EXPECT_EQ(test::count_unbound_keycodes(xvfb->display()), unbound_before);
}

// A program holding the whole keyboard (an open menu) gets every key press, whatever has the
// focus: typing waits a moment for it to let go, then gives up, and the text is in the log.
TEST_F(XTestTyperTest, WhileAnotherProgramHoldsTheKeyboardNothingIsTypedAndTheTextIsLogged) {
    test::LogLines log("sonvik::input");
    type_with({.remap_pace = 8ms, .focus_wait = 300ms});
    auto menu = XClient::open(xvfb->display());
    ASSERT_TRUE(menu && menu->grab_keyboard());
    auto typed = input::type_into_focused("被占用 held\n");
    menu->ungrab_keyboard();
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().root(), "键盘被其他程序占用（等待了 300 毫秒），未输入任何字符");
    EXPECT_TRUE(log.contains("WARN 未能确认输入的文字（15 字节）: 被占用 held\n"));
    // Let go, the keyboard types again, and nothing of the first text had reached the field.
    typed = input::type_into_focused("after\n");
    ASSERT_TRUE(typed) << typed.error().chain();
    EXPECT_EQ(receiver->lines(1), std::vector<std::string>{"after"});
}

// The focused program lists pings but never answers (it hangs): the keys only wait in its
// queue, so the text is not taken as typed but logged.
TEST_F(XTestTyperTest, AFocusedProgramThatNeverTakesTheKeysHasTheTextLogged) {
    test::LogLines log("sonvik::input");
    type_with({.remap_pace = 8ms, .answer_wait = 300ms});
    auto hung = XClient::open(xvfb->display());
    ASSERT_TRUE(hung);
    ASSERT_TRUE(hung->set_focus(hung->create_hung_window()));
    auto typed = input::type_into_focused("没人接 nobody\n");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().root(), "目标程序 300 毫秒内没有处理完已输入的按键，停止输入");
    EXPECT_TRUE(log.contains("WARN 未能确认输入的文字（17 字节）: 没人接 nobody\n"));
    EXPECT_EQ(test::count_unbound_keycodes(xvfb->display()), unbound_before);
}

// The focus taken away while a long text is typed: typing stops there, and the rest, from
// the first character not known to have arrived, is logged.
TEST_F(XTestTyperTest, FocusLostMidwayStopsTypingAndLogsTheRest) {
    test::LogLines log("sonvik::input");
    const std::string text = distinct_ideographs(200);
    // Several key map changes, each 200 ms after the one before: over a second of typing.
    type_with({.remap_pace = 200ms, .settle = 1s});
    std::thread away([&] {
        std::this_thread::sleep_for(500ms);
        XClient::open(xvfb->display())->set_focus(0);
    });
    auto typed = input::type_into_focused(text);
    away.join();
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().root(), "键盘焦点离开了目标窗口，停止输入");
    const std::string logged = "WARN 未能确认输入的文字（";
    std::optional<std::string> rest;
    for (const std::string& line : log.lines())
        if (line.starts_with(logged))
            rest = line.substr(line.find("）: ") + std::string_view("）: ").size());
    ASSERT_TRUE(rest);
    EXPECT_TRUE(text.ends_with(*rest));
    EXPECT_GT(rest->size(), 0u);
    EXPECT_LT(rest->size(), text.size());
    EXPECT_EQ(rest->size() % 3, 0u) << "a character cut in two";
    EXPECT_EQ(test::count_unbound_keycodes(xvfb->display()), unbound_before);
}

TEST(XTestTyperCreate, WithoutADisplayTheErrorSaysSo) {
    test::DisplayVariable restore;
    test::set_env("DISPLAY", nullptr);
    auto created = platform::linux_desktop::create_xtest_typer();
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

// The UI thread hands texts to the typing queue and goes on with its events; the texts arrive
// whole and in the order they were queued, however long each takes to type.
TEST_F(XTestTyperTest, QueuedTextsTypeInOrderWhileTheCallersLoopRuns) {
    type_with({.remap_pace = 200ms, .settle = 1s});
    // Two hundred different characters without a key need several key map changes, each
    // 200 ms after the one before: over a second of typing.
    const std::string first = distinct_ideographs(200);
    const std::string second = "then 第二段 text";
    std::atomic<int> finished = 0;
    std::vector<std::string> errors;
    std::mutex errors_mutex;
    auto job = [&](const std::string& text) {
        if (auto typed = input::type_into_focused(text); !typed) {
            std::lock_guard lock(errors_mutex);
            errors.push_back(typed.error().top());
        }
        ++finished;
    };

    auto started = std::chrono::steady_clock::now();
    input::typing_queue().enqueue(first + "\n", job);
    input::typing_queue().enqueue(second + "\n", job);
    const auto loop = test::watch_loop_until([&] { return finished == 2; }, 30s);
    auto took = std::chrono::steady_clock::now() - started;

    ASSERT_EQ(finished, 2);
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(receiver->lines(2), (std::vector<std::string>{first, second}));
    EXPECT_GE(took, 1s);
    // A 10 ms timer on a loop that was never held up for long.
    EXPECT_LT(loop.longest_gap, 400ms);  // well under the typing time, with room for a busy machine
    EXPECT_GE(loop.ticks, 50);
}

namespace {

std::string ascii_text(size_t length) {
    const std::string words[] = {"the",  "quick", "brown",  "fox,",   "jumps", "over",   "13",
                                 "lazy", "dogs!", "Typing", "(fast)", "and",   "exact?", "#42"};
    std::string out;
    for (size_t i = 0; out.size() < length; ++i)
        out += words[(i * 7 + 3) % std::size(words)] + " ";
    out.resize(length);
    return out;
}

// Half Chinese, half English, counted in characters; the Chinese is ordinary prose, so
// characters repeat about as often as they do in dictated text.
std::string mixed_text(size_t length) {
    const std::string chinese[] = {"今天下午我们开会讨论了",     "项目的进度，",
                                   "大家都认为下周可以发布",     "新版本。",
                                   "请在周五之前确认",           "所有的测试都已经通过，",
                                   "并且把文档更新到最新状态。", "如果遇到问题，",
                                   "可以直接联系负责人，",       "或者在群里留言说明情况。",
                                   "另外，客户希望我们",         "增加一个导出功能，",
                                   "这个需求需要先评估工作量。"};
    const std::string english[] = {"Sonvik",   "release notes", "v2.1",   "QA team", "OK",
                                   "REST API", "CSV export",    "Friday", "PDF",     "backlog"};
    std::string out;
    size_t count = 0;
    for (size_t i = 0; count < length; ++i) {
        std::string word = i % 2 ? " " + english[(i / 2) % std::size(english)] + " "
                                 : chinese[(i / 2) % std::size(chinese)];
        for (size_t k = 0; k < word.size() && count < length;) {
            auto byte = static_cast<unsigned char>(word[k]);
            size_t len = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
            out += word.substr(k, len);
            k += len;
            ++count;
        }
    }
    return out;
}

size_t char_count(const std::string& utf8) {
    return static_cast<size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Where a received line differs from the text: each wrong character with its position and
// the character that should be there.
std::string differences(const std::string& expected, const std::string& got) {
    auto split = [](const std::string& utf8) {
        std::vector<std::string> out;
        for (size_t i = 0; i < utf8.size();) {
            auto byte = static_cast<unsigned char>(utf8[i]);
            size_t len = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
            out.push_back(utf8.substr(i, len));
            i += len;
        }
        return out;
    };
    auto want = split(expected), have = split(got);
    std::string out =
        "  " + std::to_string(have.size()) + " of " + std::to_string(want.size()) + " characters;";
    for (size_t i = 0; i < std::min(want.size(), have.size()); ++i)
        if (want[i] != have[i])
            out += " @" + std::to_string(i) + " " + have[i] + " for " + want[i];
    return out;
}

bool run_xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv_storage = args;
    argv_storage.insert(argv_storage.begin(), "xdotool");
    std::vector<char*> argv;
    for (auto& arg : argv_storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Far more characters without a key than there are places for them, so places are bound
// again and again while earlier presses on them may still wait in the receiver: every
// character arrives as itself, in a Qt line edit and in a Tk Entry.
TEST_F(XTestTyperTest, PlacesAreReusedOnlyOnceTheReceiverHasDecodedThem) {
    const std::string text = mixed_text(300);
    auto typing = typer();
    ASSERT_TRUE(typing);
    auto typed = typing->type_text(text + "\n");
    ASSERT_TRUE(typed) << typed.error().chain();
    EXPECT_EQ(receiver->lines(1), std::vector<std::string>{text});

    if (std::system("command -v wish >/dev/null") != 0)
        GTEST_SKIP() << "wish is not installed";
    receiver.emplace(xvfb->display(), test::home() / "typed-tk.txt", Receiver::Toolkit::Tk);
    ASSERT_TRUE(receiver->ready()) << "the Tk receiver never got the focus";
    typed = typing->type_text(text + "\n");
    ASSERT_TRUE(typed) << typed.error().chain();
    EXPECT_EQ(receiver->lines(1), std::vector<std::string>{text});
    EXPECT_EQ(test::count_unbound_keycodes(xvfb->display()), unbound_before);
}

TEST_F(XTestTyperTest, BenchmarkAgainstXdotool) {
    const char* runs_text = std::getenv(BENCH_RUNS);
    if (!runs_text)
        GTEST_SKIP() << "set " << BENCH_RUNS << " to measure";
    const int runs = std::max(1, std::atoi(runs_text));
    const std::pair<const char*, std::string> texts[] = {{"ascii", ascii_text(500)},
                                                         {"mixed", mixed_text(500)}};
    platform::linux_desktop::XTestTyperOptions options;
    if (const char* pace = std::getenv("TYPING_BENCH_PACE_MS"))
        options.remap_pace = std::chrono::milliseconds(std::atoi(pace));
    if (const char* rebind = std::getenv("TYPING_BENCH_REBIND_MS"))
        options.rebind_after = std::chrono::milliseconds(std::atoi(rebind));
    auto ours = [&](const std::string& text) {
        auto typer = platform::linux_desktop::create_xtest_typer(options);
        return typer && (*typer)->type_text(text + "\n");
    };
    auto xdotool = [](const std::string& text) {
        return run_xdotool({"type", "--", text}) && run_xdotool({"key", "Return"});
    };
    const std::pair<const char*, std::function<bool(const std::string&)>> methods[] = {
        {"ours", ours}, {"xdotool", xdotool}};
    for (auto toolkit : {Receiver::Toolkit::Qt, Receiver::Toolkit::Tk}) {
        const char* toolkit_name = toolkit == Receiver::Toolkit::Qt ? "qt" : "tk";
        if (toolkit == Receiver::Toolkit::Tk) {
            if (std::system("command -v wish >/dev/null") != 0) {
                std::printf("tk     wish is not installed\n");
                continue;
            }
            receiver.reset();
            receiver.emplace(xvfb->display(), test::home() / "typed-tk.txt", toolkit);
            ASSERT_TRUE(receiver->ready()) << "the Tk receiver never got the focus";
        }
        size_t seen = 0;
        for (const auto& [text_name, text] : texts) {
            ASSERT_EQ(char_count(text), 500u);
            for (const auto& [method_name, type] : methods) {
                // xdotool types at its fixed pace: one run shows it, and keeps the bench quick.
                const int method_runs = method_name == std::string("xdotool") ? 1 : runs;
                int exact = 0;
                std::vector<double> rates, call_rates;
                for (int run = 0; run < method_runs; ++run) {
                    std::atomic<bool> ok = false;
                    auto started = std::chrono::steady_clock::now();
                    std::thread typing([&] { ok = type(text); });
                    auto lines = receiver->lines(seen + 1, 60s);
                    auto arrived = std::chrono::steady_clock::now();
                    typing.join();
                    auto returned = std::chrono::steady_clock::now();
                    ASSERT_TRUE(ok) << method_name;
                    ASSERT_GT(lines.size(), seen) << method_name << " typed no line";
                    seen = lines.size();
                    if (lines.back() == text)
                        ++exact;
                    else if (std::getenv("TYPING_BENCH_SHOW"))
                        std::printf("%s %s %s typed: %s\n%s\n", toolkit_name, text_name,
                                    method_name, lines.back().c_str(),
                                    differences(text, lines.back()).c_str());
                    using seconds = std::chrono::duration<double>;
                    rates.push_back(500 / seconds(arrived - started).count());
                    call_rates.push_back(500 / seconds(returned - started).count());
                }
                std::sort(rates.begin(), rates.end());
                std::sort(call_rates.begin(), call_rates.end());
                std::printf(
                    "%-2s %-6s %-8s exact %2d/%-2d  chars/s in the field: median %6.0f min %6.0f "
                    "max %6.0f  (call returned: median %6.0f)\n",
                    toolkit_name, text_name, method_name, exact, method_runs,
                    rates[rates.size() / 2], rates.front(), rates.back(),
                    call_rates[call_rates.size() / 2]);
                std::fflush(stdout);
            }
        }
    }
}

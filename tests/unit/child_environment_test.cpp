// What the programs Sonvik starts see of its environment: the desktop's variables, never the
// user's API key nor anything that tells their loader or C library to load other code. Each
// way of starting a child is tried with a stand-in that writes down the environment it got.
#include <fstream>
#include <string>

#include <QProcess>

#include "components/main_window/history_page.h"
#include "core/child_environment.h"
#include "core/process.h"
#include "unit/main_window_test_util.h"

using namespace sonvik;
using namespace sonvik::test;
namespace fs = std::filesystem;

namespace {

// Variables a child must never get, and ones it needs, all set for the test.
const std::pair<const char*, const char*> WITHHELD[] = {
    {"GEMINI_API_KEY", "AIza-secret"},          {"LD_PRELOAD", "libm.so.6"},
    {"LD_LIBRARY_PATH", "/nonexistent/lib"},    {"LD_AUDIT", "/nonexistent/audit.so"},
    {"GLIBC_TUNABLES", "glibc.malloc.check=3"}, {"GCONV_PATH", "/nonexistent/gconv"},
};
const std::pair<const char*, const char*> NEEDED[] = {
    {"DISPLAY", ":42"},
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
    {"PULSE_SERVER", "unix:/nonexistent/native"},
    {"XDG_CURRENT_DESKTOP", "Test"},
    {"SONVIK_BACKEND_URL", "http://127.0.0.1:9"},
};

void set_all() {
    if (!std::getenv("PATH"))
        set_env("PATH", "/usr/bin:/bin");
    for (const auto& [name, value] : WITHHELD)
        set_env(name, value);
    for (const auto& [name, value] : NEEDED)
        set_env(name, value);
}

// What `env` printed, checked against both lists; HOME, PATH and TMPDIR come along too.
void expect_clean(const std::string& env, const char* child) {
    SCOPED_TRACE(child);
    ASSERT_FALSE(env.empty());
    for (const auto& [name, value] : WITHHELD)
        EXPECT_EQ(env.find(std::string("\n") + name + "="), std::string::npos) << name;
    EXPECT_EQ(env.find("AIza-secret"), std::string::npos);
    for (const auto& [name, value] : NEEDED)
        EXPECT_NE(env.find(std::string("\n") + name + "=" + value + "\n"), std::string::npos)
            << name;
    for (const char* name : {"HOME", "PATH", "TMPDIR"})
        EXPECT_NE(env.find(std::string("\n") + name + "="), std::string::npos) << name;
}

}  // namespace

TEST(ChildEnvironment, TheNamesKeptFromChildren) {
    for (const char* name : {"GEMINI_API_KEY", "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT",
                             "LD_BIND_NOW", "GLIBC_TUNABLES", "GCONV_PATH", "HOSTALIASES"})
        EXPECT_TRUE(core::withheld_from_children(name)) << name;
    for (const char* name : {"HOME", "PATH", "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY", "LANG",
                             "LC_ALL", "XDG_RUNTIME_DIR", "GEMINI_API_KEY_FILE", "OLD_PRELOAD"})
        EXPECT_FALSE(core::withheld_from_children(name)) << name;
}

TEST(ChildEnvironment, RunProcessAndQProcessChildrenGetTheCleanEnvironment) {
    set_all();
    auto run = core::run_process({"env"});
    ASSERT_TRUE(run) << run.error().chain();
    expect_clean("\n" + run->stdout_text, "run_process");
    // What the caller adds still arrives, and ours stays as it was.
    auto added = core::run_process({"env"}, {.environment = {{"LC_ALL", "C"}}});
    ASSERT_TRUE(added);
    EXPECT_NE(added->stdout_text.find("LC_ALL=C\n"), std::string::npos);
    EXPECT_STREQ(std::getenv("GEMINI_API_KEY"), "AIza-secret");

    QProcess child;
    child.setProcessEnvironment(core::child_process_environment());
    child.start("env", {});
    ASSERT_TRUE(child.waitForFinished(10000));
    expect_clean("\n" + child.readAllStandardOutput().toStdString(), "QProcess");
}

namespace {

class HistoryChildren : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        const fs::path bin = home() / "bin";
        fs::create_directories(bin);
        for (const char* name : {"paplay", "xdg-open"}) {
            const fs::path path = bin / name;
            std::ofstream(path) << "#!/bin/sh\nenv > \"$HOME/" << name << ".env.tmp\"\n"
                                << "mv \"$HOME/" << name << ".env.tmp\" \"$HOME/" << name
                                << ".env\"\n";
            fs::permissions(path, fs::perms::owner_all);
        }
        set_env("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
        set_all();
        // No session bus: the folder is opened with xdg-open rather than by a file manager.
        set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    }
};

}  // namespace

TEST_F(HistoryChildren, ThePlayerAndTheFolderOpenerGetTheCleanEnvironment) {
    const fs::path recording = home() / "a.wav";
    std::ofstream(recording) << "RIFF";
    open();
    go_to(Section::History);
    auto* page = static_cast<components::main_window::HistoryPage*>(view()->page(Section::History));
    page->toggle_history_audio(1, recording.string());
    page->reveal_history_audio(recording.string());
    for (const char* name : {"paplay", "xdg-open"}) {
        const fs::path written = home() / (std::string(name) + ".env");
        ASSERT_TRUE(wait_until([&] { return fs::exists(written); })) << name;
        expect_clean("\n" + read_file(written), name);
    }
    page->stop_history_audio();
}

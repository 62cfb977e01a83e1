// Launch at login: the desktop entry in the test's own config folder, written and removed
// for real, and read back by GLib's launcher where it is installed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "core/process.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
namespace fs = std::filesystem;

namespace {

fs::path entry_file() {
    return test::home() / ".config" / "autostart" / "Sonvik.desktop";
}

fs::path running_executable() {
    return fs::read_symlink("/proc/self/exe");
}

void set_autostart(std::optional<bool> enabled) {
    test::install_memory_key_store();
    settings::AppSettings document = settings::load();
    document.autostart.enabled = enabled;
    ASSERT_TRUE(settings::save(document));
}

}  // namespace

TEST(Autostart, TheEntryQuotesAPathWithBlanksQuotesAndShellCharacters) {
    auto launcher = autostart::launcher_for("/opt/my apps/it's \"so\" $HOME `id` 100%\\x/sonvik");
    ASSERT_TRUE(launcher);
    EXPECT_EQ(
        autostart::desktop_entry(*launcher),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Sonvik\n"
        "Exec=\"/opt/my apps/it's \\\\\"so\\\\\" \\\\$HOME \\\\`id\\\\` 100%%\\\\\\\\x/sonvik\"\n");
}

TEST(Autostart, PathsThatNameNoFileInADesktopEntryAreRefused) {
    auto relative = autostart::launcher_for("bin/sonvik");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().top(), "无法定位当前可执行文件");
    // Not UTF-8, or a control character that a desktop-entry string cannot carry.
    for (const char* path : {"/opt/\xff\xfe/sonvik", "/opt/a\x01b/sonvik", "/opt/a\x1b[2J/sonvik",
                             "/opt/a\x7f/sonvik"}) {
        auto refused = autostart::launcher_for(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().top(), "构建开机自启动配置失败") << path;
    }
    // Tab, line feed and carriage return have escapes of their own.
    auto escaped = autostart::launcher_for("/opt/a\tb\nc\rd/sonvik");
    ASSERT_TRUE(escaped);
    EXPECT_NE(autostart::desktop_entry(*escaped).find("Exec=\"/opt/a\\tb\\nc\\rd/sonvik\"\n"),
              std::string::npos);
}

// A link where the entry goes is replaced by the entry, never written through: neither a
// file elsewhere nor a dangling target is touched. The entry is 0644 whatever the umask.
TEST(Autostart, ALinkInPlaceOfTheEntryIsReplacedNotFollowed) {
    auto launcher = autostart::launcher_for("/opt/sonvik/bin/sonvik");
    ASSERT_TRUE(launcher);
    const fs::path secret = test::home() / "secret";
    const fs::path dangling = test::home() / "nowhere" / "created";
    fs::create_directories(entry_file().parent_path());
    fs::create_directories(dangling.parent_path());
    test::write_file(secret, "private");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);

    struct Umask {
        mode_t saved = ::umask(077);
        ~Umask() { ::umask(saved); }
    } strict;
    for (const fs::path& target : {secret, dangling}) {
        fs::remove(entry_file());
        fs::create_symlink(target, entry_file());
        ASSERT_TRUE(autostart::enable(*launcher)) << target;
        EXPECT_FALSE(fs::is_symlink(entry_file())) << target;
        EXPECT_EQ(test::read_file(entry_file()), autostart::desktop_entry(*launcher));
        struct stat st {};
        ASSERT_EQ(::stat(entry_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << target;
    }
    EXPECT_EQ(test::read_file(secret), "private");
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(dangling));
    // Nothing but the entry is left in the folder.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(entry_file().parent_path()), fs::directory_iterator()),
        1);
}

// GLib's own desktop-entry launcher starts exactly the program at that awkward path. (Not with
// a percent sign in it: GLib looks for the program before it reads "%%" as "%".)
TEST(Autostart, AnAwkwardPathStartsExactlyThatProgram) {
    if (!std::filesystem::exists("/usr/bin/gio"))
        GTEST_SKIP() << "gio is not installed";
    fs::path dir = test::home() / "my apps" / "it's \"so\" $HOME `touch pwned` \\x";
    fs::create_directories(dir);
    fs::path program = dir / "start me";
    fs::path marker = test::home() / "started";
    test::write_file(program, "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);

    auto launcher = autostart::launcher_for(program);
    ASSERT_TRUE(launcher);
    fs::path entry = test::home() / "entry.desktop";
    test::write_file(entry, autostart::desktop_entry(*launcher));
    auto ran = core::run_process({"/usr/bin/gio", "launch", entry.string()},
                                 {.time_limit = std::chrono::seconds(20)});
    ASSERT_TRUE(ran) << ran.error().chain();
    ASSERT_TRUE(ran->success()) << ran->stderr_text;
    // The shell makes the file before it writes the line: wait for the whole line.
    auto written = [&] { return fs::exists(marker) && test::read_file(marker).ends_with('\n'); };
    EXPECT_TRUE(test::wait_until(written));
    EXPECT_EQ(test::read_file(marker), program.string() + "\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(Autostart, TheSyncFollowsTheSettingAndRewritesAMovedProgram) {
    const std::string current =
        autostart::desktop_entry(*autostart::launcher_for(running_executable()));

    // Absent means on: the entry is written, its folder made on the way.
    autostart::sync_with_settings();
    EXPECT_EQ(test::read_file(entry_file()), current);

    // The program moved: the next start registers the new path.
    test::write_file(entry_file(),
                     autostart::desktop_entry(*autostart::launcher_for("/old/place/sonvik")));
    autostart::sync_with_settings();
    EXPECT_EQ(test::read_file(entry_file()), current);

    // Off: removed; off again with nothing there: nothing happens and nothing is logged.
    set_autostart(false);
    autostart::sync_with_settings();
    EXPECT_FALSE(fs::exists(entry_file()));
    test::LogLines log("sonvik::autostart");
    autostart::sync_with_settings();
    EXPECT_FALSE(fs::exists(entry_file()));
    EXPECT_TRUE(log.lines().empty());

    // XDG_CONFIG_HOME, when set, is where the entry goes.
    set_autostart(true);
    fs::path elsewhere = test::home() / "elsewhere";
    test::set_env("XDG_CONFIG_HOME", elsewhere.c_str());
    autostart::sync_with_settings();
    EXPECT_EQ(test::read_file(elsewhere / "autostart" / "Sonvik.desktop"), current);
}

TEST(Autostart, SyncDecision) {
    EXPECT_EQ(autostart::sync_action(true, true), true);
    EXPECT_EQ(autostart::sync_action(true, false), true);
    EXPECT_EQ(autostart::sync_action(true, std::nullopt), true);
    EXPECT_EQ(autostart::sync_action(false, true), false);
    EXPECT_EQ(autostart::sync_action(false, std::nullopt), false);
    EXPECT_EQ(autostart::sync_action(false, false), std::nullopt);
}

TEST(Autostart, FailuresAreReportedWithTheirContextAndTheStateStays) {
    // Where the folder should be there is a file; where the entry should be, a folder that
    // is not empty.
    test::write_file(test::home() / ".config" / "autostart", "not a folder");
    auto enabled = autostart::set_enabled(true);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().top(), "启用开机自启动失败");

    test::LogLines log("sonvik::autostart");
    autostart::sync_with_settings();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN 同步开机自启动失败（期望=启用）: 启用开机自启动失败"});

    fs::remove(test::home() / ".config" / "autostart");
    test::write_file(entry_file() / "keep", "x");
    auto disabled = autostart::set_enabled(false);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().top(), "禁用开机自启动失败");
    EXPECT_TRUE(fs::exists(entry_file() / "keep"));
}

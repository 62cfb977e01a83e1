/*
 * Checks which .env file is chosen, how its lines become environment variables, and which files
 * are refused because of who owns them or may write to them. The tests make real files under the
 * test home, run find, load_file or load_from_working_dir on them, and compare the returned report
 * with the process environment. That environment outlives a single load, and a variable already
 * set wins over the file. The fixture therefore unsets the four DOTENV_ names before a test, and
 * tests that load repeatedly unset the ones they check again.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "dotenv/dotenv.h"
#include "support/log_capture.h"
#include "support/test_home.h"

using namespace sonvik;
namespace fs = std::filesystem;

namespace {

const char* env(const char* name) {
    return std::getenv(name);
}

class DotenvTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* n : {"DOTENV_A", "DOTENV_B", "DOTENV_C", "DOTENV_D"})
            test::set_env(n, nullptr);
    }
    // A file of this user that only its owner may write, whatever the umask says.
    static void write_env(const fs::path& file, const std::string& text) {
        // The folder's mode is set as well as the file's, because a folder that others may write
        // to gets the file refused too.
        test::write_file(file, text);
        ::chmod(file.c_str(), 0644);
        ::chmod(file.parent_path().c_str(), 0755);
    }
};

// The working directory for one scope.
class InDirectory {
public:
    // The initializer saves the old directory before the body changes it. The working directory
    // belongs to the whole process, so without the way back later code would run in this folder.
    explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~InDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

}  // namespace

TEST_F(DotenvTest, FindsTheFileInTheNearestParent) {
    fs::path top = test::home() / "project";
    fs::path deep = top / "a" / "b";
    fs::create_directories(deep);
    write_env(top / ".env", "DOTENV_A=1\n");
    EXPECT_EQ(dotenv::find(deep), top / ".env");

    // Now a/.env is one level above b and project/.env is two, so the nearer one must win.
    test::write_file(deep.parent_path() / ".env", "DOTENV_A=2\n");
    EXPECT_EQ(dotenv::find(deep), deep.parent_path() / ".env");

    fs::create_directories(test::home() / "elsewhere" / ".env");  // a folder is not the file
    EXPECT_EQ(dotenv::find(test::home() / "elsewhere"), std::nullopt);
}

TEST_F(DotenvTest, LoadsEntriesAndKeepsVariablesAlreadySet) {
    test::set_env("DOTENV_B", "from environment");
    fs::path file = test::home() / ".env";
    // The unquoted value ends before " #", without the space. Inside double quotes the escaped
    // quotes are unescaped and # stays text. Inside single quotes $HOME is not expanded, and the
    // \r of the line ending is not part of the value.
    write_env(file,
              "# comment\n"
              "\n"
              "DOTENV_A=plain value # trailing comment\n"
              "DOTENV_B=from file\n"
              "export DOTENV_C=\"quoted \\\"x\\\" # not a comment\"\n"
              "DOTENV_D='single $HOME'\r\n");
    auto report = dotenv::load_file(file);
    EXPECT_EQ(report.outcome, dotenv::Outcome::Loaded);
    EXPECT_STREQ(env("DOTENV_A"), "plain value");
    EXPECT_STREQ(env("DOTENV_B"), "from environment");
    EXPECT_STREQ(env("DOTENV_C"), "quoted \"x\" # not a comment");
    EXPECT_STREQ(env("DOTENV_D"), "single $HOME");
}

TEST_F(DotenvTest, MalformedLineStopsLoadingThere) {
    fs::path file = test::home() / ".env";
    // In turn: no equals sign, a name starting with a digit, a quote never closed, and text after
    // the closing quote. The last two name DOTENV_C, so a half-parsed value would show up there.
    for (const char* bad : {"not an entry", "1X=2", "DOTENV_C=\"unterminated", "DOTENV_C='a' b"}) {
        // Without this, A and B from the previous round would satisfy the checks even if nothing
        // was loaded.
        for (const char* n : {"DOTENV_A", "DOTENV_B", "DOTENV_C", "DOTENV_D"})
            test::set_env(n, nullptr);
        write_env(file, std::string("DOTENV_A=1\nDOTENV_B=2\n") + bad + "\nDOTENV_D=4\n");
        auto report = dotenv::load_file(file);
        EXPECT_EQ(report.outcome, dotenv::Outcome::Malformed) << bad;
        EXPECT_EQ(report.malformed_line, 3) << bad;
        EXPECT_STREQ(env("DOTENV_A"), "1");
        EXPECT_STREQ(env("DOTENV_B"), "2");
        EXPECT_EQ(env("DOTENV_C"), nullptr) << bad;
        EXPECT_EQ(env("DOTENV_D"), nullptr) << bad;
    }
}

TEST_F(DotenvTest, UnreadableFileIsReportedNotFatal) {
    EXPECT_EQ(dotenv::load_file(test::home() / "missing").outcome, dotenv::Outcome::Unreadable);
}

// Another user's file, or one in a place where others could have put it, sets nothing: it
// would name the server that receives every dictated text, and what children load.
TEST_F(DotenvTest, OnlyAFileNobodyElseCouldHaveWrittenIsRead) {
    if (::getuid() != 0)
        GTEST_SKIP() << "files of another user can only be made as root";
    constexpr uid_t OTHER = 4321;
    const fs::path dir = test::home() / "project";
    const fs::path file = dir / ".env";
    const fs::path mine = test::home() / "mine" / "settings.env";
    const fs::path open_dir = test::home() / "open";
    // lchown changes a link itself, where chown would follow it to the target.
    auto chown_to_other = [&](const fs::path& path) {
        ASSERT_EQ(::lchown(path.c_str(), OTHER, OTHER), 0) << path;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Compared as a prefix, so a folder refusal matches whatever path follows it.
        const char* refusal;  // nullptr when the file is read
    } cases[] = {
        {"this user's, closed to others", [] {}, nullptr},
        {"another user's in a shared sticky folder",
         [&] {
             ::chmod(dir.c_str(), 01777);
             // Folder and file both belong to the other user here; the expected text shows that
             // the folder is the one reported.
             chown_to_other(dir);
             chown_to_other(file);
         },
         "所在文件夹"},
        {"another user's", [&] { chown_to_other(file); }, "文件属于其他用户 (uid 4321)"},
        {"writable by the group", [&] { ::chmod(file.c_str(), 0664); }, "文件可被其他用户修改"},
        {"writable by others", [&] { ::chmod(file.c_str(), 0646); }, "文件可被其他用户修改"},
        {"in a folder open to others", [&] { ::chmod(dir.c_str(), 0777); }, "所在文件夹"},
        {"in a folder open to the group", [&] { ::chmod(dir.c_str(), 0775); }, "所在文件夹"},
        {"in a sticky folder of another user",
         [&] {
             ::chmod(dir.c_str(), 01777);
             // The file still belongs to this user, but the sticky bit lets a folder's owner
             // rename or delete entries in it, so that owner could swap the file.
             chown_to_other(dir);
         },
         "所在文件夹"},
        {"in a sticky folder of this user", [&] { ::chmod(dir.c_str(), 01777); }, nullptr},
        {"a link to this user's file",
         [&] {
             fs::remove(file);
             fs::create_symlink(mine, file);
         },
         nullptr},
        {"a link of another user",
         [&] {
             fs::remove(file);
             fs::create_symlink(mine, file);
             // The target stays with this user, so only the link's owner can cause the refusal.
             chown_to_other(file);
         },
         "链接属于其他用户 (uid 4321)"},
        {"a link to another user's file",
         [&] {
             fs::remove(file);
             fs::create_symlink(mine, file);
             // The reverse of the case before: the link is this user's and the target is not.
             chown_to_other(mine);
         },
         "文件属于其他用户 (uid 4321)"},
        {"a link to a file in a folder open to others",
         [&] {
             fs::remove(file);
             // write_env sets the folder to 0755, so opening it to 0777 has to come afterwards.
             // The link's own folder stays closed; the target's is what gets refused.
             write_env(open_dir / "x.env", "DOTENV_A=1\n");
             ::chmod(open_dir.c_str(), 0777);
             fs::create_symlink(open_dir / "x.env", file);
         },
         "所在文件夹"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::set_env("DOTENV_A", nullptr);
        std::error_code ignored;
        // Removing the folders drops the owners, modes and links of the previous case. Rewriting
        // the files alone would not do, as write_env sets modes but never owners.
        for (const fs::path& p : {dir, mine.parent_path(), open_dir})
            fs::remove_all(p, ignored);
        write_env(file, "DOTENV_A=1\n");
        write_env(mine, "DOTENV_A=1\n");
        c.arrange();
        const dotenv::LoadReport report = dotenv::load_file(file);
        if (!c.refusal) {
            EXPECT_EQ(report.outcome, dotenv::Outcome::Loaded) << report.refusal;
            EXPECT_STREQ(env("DOTENV_A"), "1");
        } else {
            EXPECT_EQ(report.outcome, dotenv::Outcome::Untrusted);
            EXPECT_TRUE(report.refusal.starts_with(c.refusal)) << report.refusal;
            EXPECT_EQ(env("DOTENV_A"), nullptr);
        }
    }
}

// The start-up search says once, in the log, which file it left unread and why.
TEST_F(DotenvTest, AFileLeftUnreadAtStartIsLoggedOnceWithItsPath) {
    const fs::path dir = test::home() / "shared";
    write_env(dir / ".env", "DOTENV_A=1\n");
    ::chmod(dir.c_str(), 0777);
    test::LogLines log("sonvik::dotenv");
    {
        InDirectory here(dir);
        EXPECT_EQ(dotenv::load_from_working_dir().outcome, dotenv::Outcome::Untrusted);
    }
    EXPECT_EQ(env("DOTENV_A"), nullptr);
    // The working directory is already back to the old one, so the full path in the message has to
    // come from the load.
    dotenv::log_untrusted_file();
    dotenv::log_untrusted_file();
    const std::string expected = "WARN 未加载 " + (dir / ".env").string() + ": 所在文件夹 " +
                                 dir.string() +
                                 " 其他用户可写；只读取属于当前用户、其他用户无法修改的 .env 文件";
    EXPECT_EQ(log.lines(), std::vector<std::string>{expected});
}

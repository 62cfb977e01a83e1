#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "dotenv/dotenv.h"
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
};

}  // namespace

TEST_F(DotenvTest, FindsTheFileInTheNearestParent) {
    fs::path top = test::home() / "project";
    fs::path deep = top / "a" / "b";
    fs::create_directories(deep);
    test::write_file(top / ".env", "DOTENV_A=1\n");
    EXPECT_EQ(dotenv::find(deep), top / ".env");

    test::write_file(deep.parent_path() / ".env", "DOTENV_A=2\n");
    EXPECT_EQ(dotenv::find(deep), deep.parent_path() / ".env");

    fs::create_directories(test::home() / "elsewhere" / ".env");  // a folder is not the file
    EXPECT_EQ(dotenv::find(test::home() / "elsewhere"), std::nullopt);
}

TEST_F(DotenvTest, LoadsEntriesAndKeepsVariablesAlreadySet) {
    test::set_env("DOTENV_B", "from environment");
    fs::path file = test::home() / ".env";
    test::write_file(file,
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
    for (const char* bad : {"not an entry", "1X=2", "DOTENV_C=\"unterminated", "DOTENV_C='a' b"}) {
        for (const char* n : {"DOTENV_A", "DOTENV_B", "DOTENV_C", "DOTENV_D"})
            test::set_env(n, nullptr);
        test::write_file(file, std::string("DOTENV_A=1\nDOTENV_B=2\n") + bad + "\nDOTENV_D=4\n");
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

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "resource_path.h"
#include "support/test_home.h"

using namespace sonvik;
namespace fs = std::filesystem;

TEST(ResourcePath, DataDirFollowsXdgThenHomeThenWorkingDir) {
    EXPECT_EQ(resource_path::app_data_dir(), test::home() / ".local/share/sonvik");
    test::set_env("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(resource_path::app_data_dir(), test::home() / ".local/share/sonvik");
    test::set_env("XDG_DATA_HOME", (test::home() / "data").c_str());
    EXPECT_EQ(resource_path::app_data_dir(), test::home() / "data/sonvik");
}

TEST(ResourcePath, ResourceRootInsideAndOutsideABundle) {
    fs::path bundle = test::home() / "X.app";
    fs::create_directories(bundle / "Contents/MacOS");
    EXPECT_EQ(resource_path::resource_root_for(bundle / "Contents/MacOS/sonvik"),
              bundle / "Contents/Resources");
    EXPECT_EQ(resource_path::resource_root_for(test::home() / "build/sonvik"), fs::current_path());
    // An installed copy finds its themes in share/sonvik beside bin/; without them, and with
    // themes where an older release kept them, it looks in the working directory.
    fs::path release = test::home() / "opt/versions/0.1.20";
    fs::create_directories(release / "bin");
    fs::create_directories(release / "themes");
    EXPECT_EQ(resource_path::resource_root_for(release / "bin/sonvik"), fs::current_path());
    fs::create_directories(release / "share/sonvik/themes");
    EXPECT_EQ(resource_path::resource_root_for(release / "bin/sonvik"), release / "share/sonvik");
    // A file of that name is no themes folder.
    fs::path odd_prefix = test::home() / "usr";
    fs::create_directories(odd_prefix / "bin");
    fs::create_directories(odd_prefix / "share/sonvik");
    test::write_file(odd_prefix / "share/sonvik/themes", "x");
    EXPECT_EQ(resource_path::resource_root_for(odd_prefix / "bin/sonvik"), fs::current_path());

    // Bytes that are not UTF-8 must not hide the marker.
    fs::path odd = test::home() / "caf\xe9.app";
    fs::create_directories(odd / "Contents/MacOS");
    EXPECT_EQ(resource_path::resource_root_for(odd / "Contents/MacOS/sonvik"),
              odd / "Contents/Resources");
}

// The build tree's programs (these tests among them) find the themes beside the build's
// share/sonvik, whatever their working directory.
TEST(ResourcePath, TheBuildTreeProgramsFindTheThemesFromAnyWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(test::home());
    const fs::path root = resource_path::resource_root();
    fs::current_path(before);
    EXPECT_EQ(fs::weakly_canonical(root),
              fs::weakly_canonical(fs::path(SONVIK_BUILD_DIR) / "share/sonvik"));
    EXPECT_TRUE(fs::is_regular_file(root / "themes/sonvik.json")) << root;
}

TEST(ResourcePath, PrivateDirsAreCreatedOwnerOnly) {
    fs::path dir = test::home() / "a/b/c";
    ASSERT_FALSE(resource_path::create_private_dirs(dir));
    for (fs::path p : {test::home() / "a", dir}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700) << p;
    }
    EXPECT_FALSE(resource_path::create_private_dirs(dir));  // existing is fine
    test::write_file(test::home() / "file", "x");
    EXPECT_TRUE(resource_path::create_private_dirs(test::home() / "file"));
}

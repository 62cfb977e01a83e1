// Whole-file replacement on real files in the test's home.
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "support/disk_full.h"
#include "support/test_home.h"

using namespace sonvik;
namespace fs = std::filesystem;

namespace {

// Counts direct children only, hidden names included and subfolders not descended into. A
// temporary file left beside the target therefore shows up as one entry too many.
size_t entries_in(const fs::path& folder) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

mode_t mode_of(const fs::path& path) {
    // lstat does not follow links, so a link still in place at the path would report its own type
    // and fail the regular-file check.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

}  // namespace

TEST(AtomicFile, TheNewFileTakesTheNameWithItsModeWhateverWasThere) {
    struct Umask {
        // A umask of 077 would cut a requested 0644 down to 0600, so the 0644 rounds pass only if
        // the mode holds regardless of it. The umask belongs to the whole process, hence the
        // restore in the destructor, which also runs when an ASSERT leaves the test early.
        mode_t saved = ::umask(077);
        ~Umask() { ::umask(saved); }
    } strict;
    const fs::path folder = test::home() / "folder";
    const fs::path path = folder / "file";
    const fs::path elsewhere = test::home() / "elsewhere";
    struct Case {
        const char* name;
        void (*before)(const fs::path& path, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"a file", [](const fs::path& p, const fs::path&) { test::write_file(p, "old contents"); }},
        {"a link", [](const fs::path& p, const fs::path& e) { fs::create_symlink(e, p); }},
    };
    for (const Case& c : cases) {
        for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
            // Refilled each round, so the final check on it shows that this round did not write
            // through the link.
            test::write_file(elsewhere, "private");
            c.before(path, elsewhere);
            ASSERT_TRUE(core::replace_file(path, "new", mode)) << c.name;
            EXPECT_EQ(test::read_file(path), "new") << c.name;
            EXPECT_TRUE(S_ISREG(mode_of(path))) << c.name;
            EXPECT_EQ(mode_of(path) & 07777, mode) << c.name;
            EXPECT_EQ(test::read_file(elsewhere), "private") << c.name;
            EXPECT_EQ(entries_in(folder), 1u) << c.name;
        }
    }
}

TEST(AtomicFile, AFailedReplacementLeavesTheOldFileWholeAndNoTemporaryFile) {
    const fs::path folder = test::home() / "folder";
    const fs::path path = folder / "file";
    test::write_file(path, "old contents");

    // The lambda limits the life of disk to this one call; the writes further down happen after it
    // is destroyed.
    auto full = [&] {
        test::DiskFull disk;
        return core::replace_file(path, "new contents", 0600);
    }();
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().top(), "cannot write temporary file: File too large");

    // This overload takes a callback that supplies the contents. The callback's own error comes
    // back as the outermost text, with no context wrapped around it.
    auto refused = core::replace_file(
        path, 0600, [](int) -> core::Status { return core::fail("the source went away"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().top(), "the source went away");

    EXPECT_EQ(test::read_file(path), "old contents");
    // Checked after both failures, so a temporary file left by either one would make this 2.
    EXPECT_EQ(entries_in(folder), 1u);

    // A folder that is not empty cannot be renamed over.
    test::write_file(folder / "taken" / "keep", "x");
    auto taken = core::replace_file(folder / "taken", "new contents", 0600);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().top().starts_with("cannot rename temporary file: "))
        << taken.error().top();
    // The two entries are "file" and "taken"; "keep" lies one level down and is not counted.
    EXPECT_EQ(entries_in(folder), 2u);

    // The parent "no" does not exist and is not created on the way, so the call fails before
    // anything is written.
    auto missing = core::replace_file(folder / "no" / "file", "new contents", 0600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().top(), "cannot create temporary file: No such file or directory");
}

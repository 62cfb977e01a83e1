#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "db/db.h"
#include "dictionary/dictionary.h"
#include "history/history.h"
#include "logger.h"
#include "model_manager/local_store.h"
#include "recorder/wav.h"
#include "resource_path.h"
#include "settings/settings.h"
#include "support/test_home.h"
#include "support/threads.h"

using namespace sonvik;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs `body` in a child process under umask 000 (the umask and the logger are the whole
// process's); its exit status, 0 for success.
int under_open_umask(const std::function<bool()>& body) {
    std::fflush(nullptr);
    const pid_t pid = test::fork_when_others_sleep();
    if (pid == 0) {
        ::umask(0);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything the program writes for the user in one run: its log, settings, database with
// a history row, a recording, the model state, the launch-at-login entry and a temporary
// recording.
bool write_everything() {
    auto log = logger::init();
    if (!log)
        return false;
    logger::Target("sonvik::probe").info("a line");
    logger::flush();
    if (!settings::save(settings::AppSettings{}))
        return false;
    history::ensure_db_exists();
    dictionary::ensure_db_exists();
    const std::vector<float> samples(1600, 0.1f);
    auto recording = recorder::write_16k_samples_to_path_with_temp_fallback(
        samples, recorder::record_path_in_recordings_dir());
    if (!recording || !history::insert_record({*recording, "raw", "final", 1, 2, 3}))
        return false;
    if (!dictionary::create_entry("GitHub", {}))
        return false;
    if (!model_manager::save_local_state({}))
        return false;
    if (!autostart::set_enabled(true))
        return false;
    return recorder::save_raw_to_temp_wav(std::vector<float>(160, 0.f), 16000).has_value();
}

std::set<fs::path> everything_under(const fs::path& root) {
    std::set<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        found.insert(entry.path());
    return found;
}

}  // namespace

// Another user on the machine gets nothing of the user's: whatever the umask, every folder
// the program makes is the user's alone, and its files (the database with every dictation,
// the recordings, settings, log and model state) are 0600 also in a data folder that an
// earlier version left open to others. The launch-at-login entry is 0644 like any desktop
// entry, in a folder only the user can write to.
TEST(PrivateFiles, EverythingTheProgramWritesIsClosedToOthersWhateverTheUmask) {
    for (bool open_data_folder : {false, true}) {
        SCOPED_TRACE(open_data_folder ? "in an existing data folder open to others"
                                      : "in a new home");
        if (open_data_folder) {
            test::reset_home();
            fs::create_directories(resource_path::app_data_dir());
            fs::permissions(resource_path::app_data_dir(),
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
        }
        const std::set<fs::path> before = everything_under(test::home());
        ASSERT_EQ(under_open_umask(write_everything), 0);

        const fs::path autostart_entry = test::home() / ".config/autostart/Sonvik.desktop";
        const std::set<fs::path> written = everything_under(test::home());
        ASSERT_TRUE(written.contains(db::database_path()));
        ASSERT_TRUE(written.contains(autostart_entry));
        for (const fs::path& path : written) {
            if (before.contains(path))
                continue;
            const mode_t mode = mode_of(path);
            if (fs::is_symlink(path))
                ADD_FAILURE() << path << " is a link";
            else if (fs::is_directory(path))
                EXPECT_EQ(mode, 0700u) << path;
            else if (path == autostart_entry)
                EXPECT_EQ(mode, 0644u) << path;
            else
                EXPECT_EQ(mode, 0600u) << path;
        }
        // The folder itself stays as the user (or the earlier version) left it.
        if (open_data_folder) {
            EXPECT_EQ(mode_of(resource_path::app_data_dir()), 0755u);
        }
    }
}

// A database and a log from an earlier version, readable by all, are closed at the next start.
TEST(PrivateFiles, AnEarlierVersionsOpenFilesAreClosed) {
    const fs::path data = resource_path::app_data_dir();
    test::write_file(data / "logs/sonvik.log", "INFO [sonvik] old line\n");
    fs::permissions(data / "logs/sonvik.log", fs::perms(0644));
    {
        auto old = db::Connection::open(db::database_path());
        ASSERT_TRUE(old && old->execute_batch("CREATE TABLE t (x);"));
    }
    fs::permissions(db::database_path(), fs::perms(0644));

    ASSERT_EQ(under_open_umask([] {
                  history::ensure_db_exists();
                  return logger::init().has_value();
              }),
              0);
    EXPECT_EQ(mode_of(db::database_path()), 0600u);
    EXPECT_EQ(mode_of(data / "logs/sonvik.log"), 0600u);
    EXPECT_EQ(test::read_file(data / "logs/sonvik.log").rfind("INFO [sonvik] old line\n", 0), 0u);
}

// Entry of the unit test executable: a Qt application (offscreen unless the test runs under
// a real X server) and, for every test, a fresh temporary HOME with its own XDG folders, so
// nothing a test does can reach the real home. The process-wide state a test may leave
// behind is put back to its start value as well, through the registry of every module's
// resets (core/process_state.h), so the tests pass in one process, in any order, as they do
// one process each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>

#include "app/app.h"
#include "core/process_state.h"
#include "core/workers.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace {

class FreshProcessListener : public testing::EmptyTestEventListener {
    // googletest has chosen this process's share of the tests by now. Tests that run this
    // program again for one test of their own must not hand the share down: the child would
    // then run only the part of its one test that falls in the share, which is mostly nothing.
    void OnTestProgramStart(const testing::UnitTest&) override {
        for (const char* name :
             {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
            unsetenv(name);
    }
    void OnTestStart(const testing::TestInfo&) override {
        sonvik::test::reset_home();
        sonvik::core::reset_process_state();
    }
};

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessListener);
    const int result = RUN_ALL_TESTS();
    // A thread a test started on the program's set of workers may still run: it is asked to
    // stop and waited for, as the program's quit does, and one still running after that ends
    // with the process, as in the program.
    for (const std::string& name : sonvik::core::workers().stop_all(
             std::chrono::steady_clock::now() + sonvik::test::WAIT_LIMIT))
        std::fprintf(stderr, "test: the worker \"%s\" did not end; the process ends around it\n",
                     name.c_str());
    sonvik::app::end_around_running_workers(result);
    // What the last test left in the globals goes while the application still stands, not
    // among the static objects destroyed after it.
    sonvik::core::reset_process_state();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}

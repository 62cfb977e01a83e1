#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTimer>

#include "app/quit_signals.h"

using namespace sonvik;

// Each case runs in a process of its own (the handlers are the process's): the statement is
// run by a fresh copy of the test program, which reports through its exit status.
class QuitSignals : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

namespace {

// Runs the event loop until the quit, or fails with status 3 when no quit comes.
int run_until_quit() {
    QTimer::singleShot(5000, [] { std::_Exit(3); });
    return QCoreApplication::exec();
}

}  // namespace

// A log-out's TERM (or INT, HUP) that comes before the event loop runs, even before the
// application has its notifier, is held and quits the loop as soon as it runs; one that comes
// while it runs quits it too. Status 0 both times, never the signal's.
TEST_F(QuitSignals, ASignalAtAnyMomentQuitsTheEventLoop) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_EXIT(
            {
                app::catch_quit_signals();
                ::raise(sig);
                app::quit_on_caught_signals();
                std::_Exit(run_until_quit());
            },
            testing::ExitedWithCode(0), "")
            << "held signal " << sig;
        EXPECT_EXIT(
            {
                app::catch_quit_signals();
                app::quit_on_caught_signals();
                QTimer::singleShot(50, [sig] { ::raise(sig); });
                std::_Exit(run_until_quit());
            },
            testing::ExitedWithCode(0), "")
            << "signal " << sig << " while the loop runs";
    }
}

// Once the quit has begun, a further signal is not lost: it tells the quit to stop waiting.
// Before that, a signal does not.
TEST_F(QuitSignals, AFurtherSignalDuringTheQuitCutsItShort) {
    EXPECT_EXIT(
        {
            app::catch_quit_signals();
            app::quit_on_caught_signals();
            ::raise(SIGTERM);
            if (run_until_quit() != 0 || app::quit_cut_short())
                std::_Exit(4);
            ::raise(SIGTERM);
            std::_Exit(app::quit_cut_short() ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
}

// A write to a peer that has gone (the X server's socket) fails with EPIPE instead of ending
// the process with SIGPIPE, so the display-loss path can run.
TEST_F(QuitSignals, AWriteToAGonePeerFailsInsteadOfKillingTheProcess) {
    EXPECT_EXIT(
        {
            app::catch_quit_signals();
            int ends[2];
            if (::pipe(ends) != 0)
                std::_Exit(6);
            ::close(ends[0]);
            const char byte = 0;
            const bool failed = ::write(ends[1], &byte, 1) < 0 && errno == EPIPE;
            std::_Exit(failed ? 0 : 7);
        },
        testing::ExitedWithCode(0), "");
}

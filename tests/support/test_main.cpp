// Entry of the unit test executable: a Qt application (offscreen unless the test runs under
// a real X server) and, for every test, a fresh temporary HOME with its own XDG folders, so
// nothing a test does can reach the real home.
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <gtest/gtest.h>

#include "support/test_home.h"

namespace {

class FreshHomeListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { sonvik::test::reset_home(); }
};

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshHomeListener);
    return RUN_ALL_TESTS();
}

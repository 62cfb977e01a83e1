#include <chrono>

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include "app/after_first_paint.h"
#include "app/setup.h"

using sonvik::app::plan_model_and_onboarding;
using sonvik::app::StartupPlan;

namespace {
StartupPlan plan(bool download, bool catalog, std::optional<int> step, bool probe) {
    StartupPlan p;
    p.ensure_default_model = download;
    p.sync_catalog = catalog;
    p.onboarding_step = step;
    p.permission_probe = probe;
    return p;
}
}  // namespace

TEST(StartupPlan, ModelAndOnboardingDecision) {
    struct Case {
        bool model, onboarded;
        StartupPlan expected;
    } cases[] = {
        // first run: download, welcome step, no probe
        {false, false, plan(true, false, 0, false)},
        // onboarded but the model is gone: download, speech-model step
        {false, true, plan(true, false, 3, false)},
        // model present, not onboarded: catalog refresh, welcome step
        {true, false, plan(false, true, 0, false)},
        // both: catalog refresh and the permission probe, no window
        {true, true, plan(false, true, std::nullopt, true)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plan_model_and_onboarding(c.model, c.onboarded), c.expected)
            << "model=" << c.model << " onboarded=" << c.onboarded;
}

namespace {

// Knows when its first paint is over.
class PaintedWindow final : public QWidget {
public:
    bool painted = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), Qt::darkGray);
        painted = true;
    }
};

}  // namespace

// The work start-up puts off would compete with the first window's paint: while the window is
// shown and not yet painted it waits, through any number of turns of the event loop, and it
// runs once the paint is over, once only.
TEST(AfterFirstPaint, WorkWaitsUntilTheShownWindowHasBeenPainted) {
    PaintedWindow window;
    window.resize(120, 80);
    int runs = 0;
    bool painted_before = false;
    sonvik::app::after_first_paint(
        *qApp, true,
        [&] {
            ++runs;
            painted_before = window.painted;
        },
        std::chrono::seconds(30));
    QTest::qWait(100);
    EXPECT_EQ(runs, 0);

    window.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, 5000));
    EXPECT_TRUE(painted_before);
    window.update();
    QTest::qWait(100);
    EXPECT_EQ(runs, 1);
}

// A window that never gets painted (never mapped) holds the work back only so long, and the
// watch for its paint ends with it; with no window at start it runs at the next turn of the
// event loop.
TEST(AfterFirstPaint, WorkRunsAfterTheLongestWaitWithoutAPaintAndAtOnceWithoutAWindow) {
    int runs = 0;
    const qsizetype children = qApp->children().size();
    QElapsedTimer waited;
    waited.start();
    sonvik::app::after_first_paint(
        *qApp, true, [&] { ++runs; }, std::chrono::milliseconds(300));
    EXPECT_GT(qApp->children().size(), children);
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, 5000));
    EXPECT_GE(waited.elapsed(), 300);
    EXPECT_EQ(qApp->children().size(), children);
    QTest::qWait(50);
    EXPECT_EQ(runs, 1);

    sonvik::app::after_first_paint(*qApp, false, [&] { ++runs; });
    EXPECT_EQ(runs, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 2);
}

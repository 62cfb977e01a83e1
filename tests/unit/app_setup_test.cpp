#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include <QPointer>

#include "app/after_first_paint.h"
#include "app/setup.h"
#include "asr/global.h"
#include "components/onboarding/index.h"
#include "core/workers.h"
#include "model_manager/model_manager.h"
#include "onboarding_window/onboarding_window.h"
#include "resource_path.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "unit/model_test_support.h"

using namespace sonvik;

namespace {

// The start-up decision as a user meets it: which window opens at which step, and what the
// model manager sets out to do. The backend is a port nobody listens on, so the download and
// the catalog refresh fail at once, each in its own way.
struct Outcome {
    std::optional<size_t> onboarding_step;
    // The status the model manager's work left: Failed after a download, Ready after a
    // catalog refresh.
    model_manager::ModelDownloadStatus status;
};

Outcome start_up_with(bool model_installed, bool onboarded) {
    test::set_env("SONVIK_BACKEND_URL", "http://127.0.0.1:9");
    test::write_file(resource_path::app_data_dir() / "config.json",
                     onboarded ? R"({"onboarded": true})" : "{}");
    asr::GlobalAsrBackend.set(
        std::make_shared<core::Locked<std::shared_ptr<asr::AsrBackend>>>(nullptr));
    onboarding_window::GlobalOnboardingState.set(
        std::make_shared<core::Locked<onboarding_window::OnboardingState>>());
    model_manager::MODEL_STATE.with([&](auto& s) {
        if (model_installed) {
            model_manager::LocalModelState state;
            state.active_dir = "models/active";
            s.local_state = state;
            s.status = model_manager::status::Ready{};
        }
    });
    app::decide_model_and_onboarding(model_installed);
    // The model manager's worker has done its part once its status is no longer busy.
    EXPECT_TRUE(
        test::wait_until([] { return !model_manager::is_busy(model_manager::snapshot().status); }));
    Outcome outcome{std::nullopt, model_manager::snapshot().status};
    QPointer<QWidget> window =
        onboarding_window::GlobalOnboardingState.get()->with([](auto& s) { return s.window; });
    if (window) {
        auto* view = qobject_cast<components::onboarding::OnboardingView*>(window.data());
        EXPECT_TRUE(view);
        if (view)
            outcome.onboarding_step = view->step();
        delete window.data();
    }
    return outcome;
}

bool failed(const model_manager::ModelDownloadStatus& status) {
    return std::holds_alternative<model_manager::status::Failed>(status);
}

bool ready(const model_manager::ModelDownloadStatus& status) {
    return std::holds_alternative<model_manager::status::Ready>(status);
}

}  // namespace

// A new user: the default model's download is tried and the onboarding starts at its
// welcome step. A user who went through it but whose model is gone lands on the model step.
class StartupDecision : public testing::Test {
protected:
    void SetUp() override {
        auto handle = logger::init();
        ASSERT_TRUE(handle);
        log_handle.emplace(std::move(*handle));
    }
    // Each start-up leaves its permission probe running for some 600 ms: the probes end here,
    // not during the tests that come next in the same process.
    void TearDown() override {
        EXPECT_TRUE(test::wait_until([] {
            const std::vector<std::string> running = core::workers().running();
            return std::ranges::find(running, "permissions") == running.end();
        })) << "the start-up's permission probe did not end";
    }
    std::optional<logger::Handle> log_handle;
};

TEST_F(StartupDecision, WithoutAModelTheDownloadStartsAndTheOnboardingOpens) {
    Outcome first_run = start_up_with(false, false);
    EXPECT_EQ(first_run.onboarding_step, 0u);
    EXPECT_TRUE(failed(first_run.status));

    model_manager::MODEL_STATE.with([](auto& s) { s = model_manager::ModelManagerState{}; });
    Outcome model_removed = start_up_with(false, true);
    EXPECT_EQ(model_removed.onboarding_step, 3u);
    EXPECT_TRUE(failed(model_removed.status));
}

// With a model the catalog is refreshed in the background (its failure keeps the model
// ready); only a user who has not been through the onboarding sees it.
TEST_F(StartupDecision, WithAModelTheCatalogIsRefreshedAndOnlyANewUserSeesTheOnboarding) {
    Outcome new_user = start_up_with(true, false);
    EXPECT_EQ(new_user.onboarding_step, 0u);
    EXPECT_TRUE(ready(new_user.status));

    Outcome onboarded = start_up_with(true, true);
    EXPECT_EQ(onboarded.onboarding_step, std::nullopt);
    EXPECT_TRUE(ready(onboarded.status));
    EXPECT_NE(test::log_text().find("后台同步模型 catalog 失败"), std::string::npos);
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
    EXPECT_TRUE(test::wait_until([&] { return runs > 0; }));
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
    EXPECT_TRUE(test::wait_until([&] { return runs > 0; }));
    EXPECT_GE(waited.elapsed(), 300);
    EXPECT_EQ(qApp->children().size(), children);
    QTest::qWait(50);
    EXPECT_EQ(runs, 1);

    sonvik::app::after_first_paint(*qApp, false, [&] { ++runs; });
    EXPECT_EQ(runs, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 2);
}

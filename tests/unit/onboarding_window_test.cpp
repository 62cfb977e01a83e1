/*
 * Opens the onboarding window as real Qt widgets and checks its steps, texts, buttons, focus and
 * closing. The fixture gives each test new window state, a fixed display size and permission
 * probes that read the fixture's own flags. A test changes a flag, the model state or the saved
 * settings, asks for a render with notify() or notify_if_open(), and calls flush() before it reads
 * widgets by object name. A closed window is destroyed later, so tests that close it hold a
 * QPointer and wait for it to become null. The download test runs the model manager against a
 * loopback server.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <nlohmann/json.hpp>

#include "components/onboarding/index.h"
#include "hotkey/bindings.h"
#include "hotkey/global.h"
#include "hotkey/manager.h"
#include "model_manager/model_manager.h"
#include "onboarding_window/onboarding_window.h"
#include "resource_path.h"
#include "settings/settings.h"
#include "support/fake_hotkey_service.h"
#include "support/loopback_http_server.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "ui/button.h"
#include "unit/model_test_support.h"

using namespace sonvik;
using namespace std::chrono_literals;
using components::onboarding::OnboardingView;
using components::onboarding::permission_probes;
using Server = test::LoopbackHttpServer;
namespace st = model_manager::status;
namespace ow = onboarding_window;

namespace {

class OnboardingWindow : public testing::Test {
protected:
    void SetUp() override {
        // A new state for each test means that no window or step recorded by an earlier test is
        // found by this one.
        ow::GlobalOnboardingState.set(std::make_shared<core::Locked<ow::OnboardingState>>());
        // A fixed size makes the window's position the same on every machine.
        ow::primary_display_size = [] { return std::optional<QSize>(QSize(1280, 800)); };
        // This has to come before the next statement, which overwrites the probes that TearDown()
        // puts back.
        saved_probes = permission_probes();
        // The probes are, in order, whether the microphone is usable, whether accessibility is
        // usable, and the request for the microphone. They read the fixture when called, so a test
        // can change a flag while the window is open.
        permission_probes() = {[this] { return mic.load(); }, [this] { return ax.load(); },
                               [this] { ++mic_requests; }};
    }
    void TearDown() override {
        // Deleting destroys the window at once, without waiting for the event loop as close()
        // would. It comes first, while the state, the probes and the flags that the window uses
        // are still in place.
        if (QWidget* w = window())
            delete w;
        ow::GlobalOnboardingState.set(nullptr);
        ow::primary_display_size = nullptr;
        // The probes name this fixture: a later test of the same process must not call them.
        permission_probes() = saved_probes;
    }
    components::onboarding::PermissionProbes saved_probes;

    // Null when no window is open, also after the last one was destroyed. The pointer is used
    // after the lock is released.
    QWidget* window() {
        return ow::GlobalOnboardingState.get()->with(
            [](ow::OnboardingState& s) { return s.window.data(); });
    }
    // The step most recently asked for, which may differ from the step that the window shows.
    std::size_t initial_step() {
        return ow::GlobalOnboardingState.get()->with(
            [](ow::OnboardingState& s) { return s.initial_step; });
    }
    OnboardingView* view() { return qobject_cast<OnboardingView*>(window()); }
    OnboardingView* open(std::size_t step) {
        ow::open_with_initial_step(step);
        OnboardingView* v = view();
        // Runs the pending render now, so the caller can read labels and buttons right after this
        // returns.
        if (v)
            v->flush();
        return v;
    }
    // Like label(), this looks below the open window, so one must be open. An id that no child has
    // gives null.
    ui::Button* button(const char* id) { return view()->findChild<ui::Button*>(id); }
    QLabel* label(const QString& id) { return view()->findChild<QLabel*>(id); }
    void click(const char* id) {
        ui::Button* b = button(id);
        // An ASSERT in a helper returns only from the helper: the test goes on, but is marked as
        // failed.
        ASSERT_TRUE(b) << id;
        b->click();
        // The click may ask for a render, so it is run here and the test sees the result of the
        // action.
        view()->flush();
    }
    // Whether a widget shows: visible within its step page, and that page is the current one.
    bool shown(QWidget* w) { return w && w->isVisibleTo(view()); }

    std::atomic<bool> mic{true};
    std::atomic<bool> ax{true};
    // Atomic because a request need not have arrived when the click returns; the test waits for
    // the count.
    std::atomic<int> mic_requests{0};
};

TEST_F(OnboardingWindow, OpensCentredAtItsStepAndOnlyOnce) {
    // Step 9 does not exist, so the window must open on the last one, 5.
    OnboardingView* v = open(9);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->step(), 5u);
    EXPECT_EQ(v->size(), QSize(520, 440));
    // Centred on the 1280 x 800 display: (1280 - 520) / 2 = 380 and (800 - 440) / 2 = 180.
    EXPECT_EQ(v->pos(), QPoint(380, 180));
    EXPECT_TRUE(v->isVisible());
    EXPECT_TRUE(v->windowTitle().isEmpty());
    // With this attribute closing also destroys the widget, which the tests that wait for a null
    // QPointer depend on.
    EXPECT_TRUE(v->testAttribute(Qt::WA_DeleteOnClose));

    // A second call keeps the open window at its step and only records the new one.
    ow::open_with_initial_step(3);
    EXPECT_EQ(view(), v);
    EXPECT_EQ(v->step(), 5u);
    EXPECT_EQ(initial_step(), 3u);

    // Without a display there is nothing to centre on, so a fixed point is used. For 1920 x 1080
    // the same sum as above gives (1920 - 520) / 2 = 700 and (1080 - 440) / 2 = 320.
    EXPECT_EQ(ow::window_origin(std::nullopt), QPoint(200, 200));
    EXPECT_EQ(ow::window_origin(QSize(1920, 1080)), QPoint(700, 320));
}

TEST_F(OnboardingWindow, WithoutADisplayItOpensAt200) {
    ow::primary_display_size = [] { return std::optional<QSize>(); };
    EXPECT_EQ(open(0)->pos(), QPoint(200, 200));
}

TEST_F(OnboardingWindow, StepsMoveWhateverThePermissionsAndTheModel) {
    // Nothing that finishing needs is there, yet every step must be reachable. Only the finish
    // button depends on these conditions.
    mic = false;
    ax = false;
    model_manager::update_status(st::Downloading{10, 100});
    OnboardingView* v = open(0);
    // Step 0: a placeholder where the back button would be, "next" at the right end.
    EXPECT_FALSE(shown(button("prev-step")));
    EXPECT_TRUE(shown(button("next-step")));
    EXPECT_FALSE(shown(button("finish")));
    // The window is 520 wide, so the left edge of the button must lie beyond the middle at 260
    // even though no back button is shown.
    EXPECT_GT(button("next-step")->geometry().left(), 520 / 2);
    EXPECT_TRUE(v->findChild<QWidget*>("step-dot-0"));

    click("prev-step");  // hidden, but its action still holds: nothing happens
    EXPECT_EQ(v->step(), 0u);
    // A step that does not change must not ask for a render either.
    EXPECT_FALSE(v->render_pending());

    for (std::size_t expected = 1; expected <= 5; ++expected) {
        click("next-step");
        EXPECT_EQ(v->step(), expected);
        EXPECT_TRUE(shown(button("prev-step")));
    }
    EXPECT_FALSE(shown(button("next-step")));
    EXPECT_TRUE(shown(button("finish")));
    EXPECT_FALSE(button("finish")->isEnabled());
    // The same at the other end: on the last step the hidden forward button leaves the step at 5
    // and asks for no render.
    click("next-step");
    EXPECT_EQ(v->step(), 5u);
    EXPECT_FALSE(v->render_pending());

    click("prev-step");
    EXPECT_EQ(v->step(), 4u);
    EXPECT_TRUE(shown(button("next-step")));
}

TEST_F(OnboardingWindow, PermissionStepsShowTheProbesAndAskForTheMicrophone) {
    mic = false;
    ax = false;
    OnboardingView* v = open(1);
    // The pointer is taken once and read again after the next render, so the label has to be
    // updated in place and not replaced by a new one.
    QLabel* status = label("mic-status");
    EXPECT_EQ(status->text(), "✗ 不可用");
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(0xEF, 0x44, 0x44));
    ASSERT_TRUE(shown(button("grant-mic")));

    click("grant-mic");
    // The request may run after the click has returned, so the test waits for it. The count must
    // be exactly 1.
    EXPECT_TRUE(test::wait_until([&] { return mic_requests == 1; }));
    // The request only counts and grants nothing. The test plays the user's consent by setting the
    // flag, and the window notices it at the next render.
    mic = true;
    v->notify();
    v->flush();
    EXPECT_EQ(status->text(), "✓ 可用");
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(0x22, 0xC5, 0x5E));
    EXPECT_FALSE(shown(button("grant-mic")));

    click("next-step");
    EXPECT_EQ(label("ax-status")->text(), "✗ 不可用");
    ASSERT_TRUE(shown(button("open-accessibility")));
    // Set before the click, so the click makes the window probe again and find the permission. The
    // flush in click() then shows it.
    ax = true;
    click("open-accessibility");  // looks again, harmlessly
    EXPECT_EQ(label("ax-status")->text(), "✓ 可用");
    EXPECT_FALSE(shown(button("open-accessibility")));
    EXPECT_TRUE(v->ax_ok());
}

TEST_F(OnboardingWindow, FinishIsEnabledOnlyWithBothPermissionsAndAnInstalledModel) {
    ax = false;
    model_manager::MODEL_STATE.with([](auto& s) {
        s.local_state = model_manager::LocalModelState{};
        // Accessibility is still missing at this point, so the button starts disabled and turns on
        // when only that flag changes.
        s.status = st::FetchingCatalog{};  // an installed model counts while the catalog syncs
    });
    OnboardingView* v = open(5);
    EXPECT_FALSE(button("finish")->isEnabled());
    ax = true;
    v->notify();
    v->flush();
    EXPECT_TRUE(button("finish")->isEnabled());

    model_manager::MODEL_STATE.with([](auto& s) {
        // Without a local model the button must go off again, even though both permissions are
        // there.
        s.local_state.reset();
        s.status = st::Verifying{};
    });
    v->notify();
    v->flush();
    EXPECT_FALSE(button("finish")->isEnabled());
    model_manager::MODEL_STATE.with([](auto& s) {
        s.local_state = model_manager::LocalModelState{};
        s.status = st::Ready{};
    });
    // The way in for code that has no pointer to the window; it must lead to the same render as
    // notify() on the view.
    ow::notify_if_open();
    v->flush();
    EXPECT_TRUE(button("finish")->isEnabled());
}

TEST_F(OnboardingWindow, FinishClosesTheWindowAndMarksOnboarded) {
    model_manager::MODEL_STATE.with(
        [](auto& s) { s.local_state = model_manager::LocalModelState{}; });
    // Logging has to be running before the window closes, because the line it writes is read back
    // below.
    auto handle = logger::init();
    ASSERT_TRUE(handle);
    // A QPointer turns null when the widget is destroyed, so it can be tested safely after the
    // window is gone.
    QPointer<OnboardingView> v = open(5);
    click("finish");
    EXPECT_TRUE(v);  // deferred until the click has been handled
    EXPECT_TRUE(test::wait_until([&] { return v.isNull(); }));
    EXPECT_EQ(window(), nullptr);
    // The settings are loaded again, so this checks what was saved and not only what is in memory.
    EXPECT_TRUE(settings::load().onboarded);
    EXPECT_NE(test::log_text().find("引导完成，已标记 onboarded = true"), std::string::npos);

    // Later calls find no window and do nothing.
    ow::notify_if_open();
    ow::close_and_mark_done();
}

TEST_F(OnboardingWindow, AFailedSaveStillClosesTheWindowAndIsLogged) {
    auto handle = logger::init();
    ASSERT_TRUE(handle);
    // The settings file's place, and the place an unreadable one is moved aside to, are taken
    // by folders that are not empty: nothing can be written.
    for (const char* name : {"config.json", "config.json.bad"})
        test::write_file(resource_path::app_data_dir() / name / "keep", "x");
    QPointer<OnboardingView> v = open(5);
    // Called directly, without the finish button, so the model and its state play no part here.
    ow::close_and_mark_done();
    EXPECT_TRUE(test::wait_until([&] { return v.isNull(); }));
    EXPECT_EQ(window(), nullptr);
    const std::string log = test::log_text();
    const auto failed = log.find("保存引导完成标记失败: ");
    const auto done = log.find("引导完成，已标记 onboarded = true");
    ASSERT_NE(failed, std::string::npos) << log;
    // The failure is logged before the line that ends the onboarding.
    EXPECT_LT(failed, done);
}

TEST_F(OnboardingWindow, ClosedByTheUserTheWindowIsForgottenQuietly) {
    QPointer<OnboardingView> v = open(2);
    // Closing the window by hand is not finishing: it goes away, but the settings below must not
    // be marked as onboarded.
    v->close();
    EXPECT_TRUE(test::wait_until([&] { return v.isNull(); }));
    ow::notify_if_open();
    EXPECT_FALSE(settings::load().onboarded);
    // The next opening (the next start-up, in the program) starts over.
    ASSERT_TRUE(open(0));
    EXPECT_EQ(view()->step(), 0u);
}

TEST_F(OnboardingWindow, ModelStepShowsTheStatusAndRetries) {
    // The state is set before the window opens, so the first render already has to show it.
    model_manager::update_status(st::Failed{"无法连接模型服务，请检查网络后重试。"});
    OnboardingView* v = open(3);
    EXPECT_EQ(label("model-label")->text(), "默认语音模型");
    EXPECT_EQ(label("model-status")->text(), "✗ 模型准备失败");
    EXPECT_EQ(label("model-status")->palette().color(QPalette::WindowText),
              QColor(0xEF, 0x44, 0x44));
    // The message of the failure is shown as it is, so it has to be text that a user can read.
    EXPECT_EQ(label("model-description")->text(), "无法连接模型服务，请检查网络后重试。");
    EXPECT_TRUE(shown(button("retry-model-download")));
    EXPECT_TRUE(button("retry-model-download")->isEnabled());

    model_manager::update_status(
        st::Downloading{uint64_t(12.34 * 1048576), uint64_t(220.5 * 1048576)});
    model_manager::MODEL_STATE.with([](auto& s) {
        model_manager::ModelCatalog catalog;
        // The default is found by its id in the list of models, so it must match the id set below.
        // The catalog has version 2 and the installed model version 1, and the label must name
        // version 2.
        catalog.default_model_id = "small";
        model_manager::RemoteModelSpec model;
        model.id = "small";
        model.display_name = "SenseVoice Small";
        model.version = "2";
        catalog.models.push_back(model);
        s.catalog = catalog;
        s.local_state = model_manager::LocalModelState{};
        s.local_state->display_name = "SenseVoice Small";
        s.local_state->version = "1";
    });
    // The changes to the model state are shown by a render, which this call asks for, just as the
    // program does when the model manager reports a change.
    ow::notify_if_open();
    v->flush();
    EXPECT_EQ(label("model-label")->text(), "SenseVoice Small 2");
    EXPECT_EQ(label("model-status")->text(), "正在下载模型… 6%");
    EXPECT_EQ(label("model-description")->text(), "已下载 12.3 / 220.5 MB");
    EXPECT_FALSE(shown(button("retry-model-download")));
}

TEST_F(OnboardingWindow, HowToUseShowsTheSavedBindings) {
    settings::AppSettings document = settings::load();
    document.hotkey.mouse_enabled = true;
    document.hotkey.mouse_button = 4;
    // Saved before the window opens, because the step takes the bindings from the saved settings.
    ASSERT_TRUE(settings::save(document));
    OnboardingView* v = open(4);
    EXPECT_EQ(label("how-to-use-line-1")->text(),
              "1. 按一下 Shift+Alt+R 或 鼠标侧键(4，单击) 开始录音，再按一下结束");
    EXPECT_EQ(label("how-to-use-line-3")->text(), "3. 转写结果自动输入到光标位置");
    // One binding gives one line, followed by the two fixed ones, so there is no fourth.
    EXPECT_FALSE(label("how-to-use-line-4"));

    // Read again at every render: a binding changed in the settings shows up.
    document.hold_hotkey = settings::HotkeySettings::default_binding();
    document.hold_hotkey->modifiers = {"ctrl"};
    document.hold_hotkey->key = "h";
    ASSERT_TRUE(settings::save(document));
    v->notify();
    v->flush();
    EXPECT_EQ(label("how-to-use-line-2")->text(), "2. 按住 Ctrl+H 开始录音，松开后结束");
    EXPECT_EQ(label("how-to-use-line-4")->text(), "4. 转写结果自动输入到光标位置");
}

// A keyboard user goes through the steps with Return alone: each step starts on its forward
// button, and the focus is not lost where "下一步" gives way to "开始使用".
TEST_F(OnboardingWindow, ReturnPressesEachStepsForwardButtonAndTheFocusStaysOnIt) {
    // With a model installed and both permissions given by the fixture, the finish button is
    // enabled when the last step is reached.
    model_manager::MODEL_STATE.with(
        [](auto& s) { s.local_state = model_manager::LocalModelState{}; });
    QPointer<OnboardingView> v = open(0);
    // Qt reports a focus widget only for the active window, and activation takes some time after
    // the window is shown.
    ASSERT_TRUE(test::wait_until([&] { return v->isActiveWindow(); }));
    const auto press_return = [&] {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr) << "step " << v->step();
        // The key goes to whatever has the focus, as it would from a real keyboard. Sending it to
        // a named button would hide a lost focus.
        QTest::keyClick(focus, Qt::Key_Return);
        v->flush();
    };
    for (std::size_t step = 0; step < 5; ++step) {
        ASSERT_EQ(v->step(), step);
        EXPECT_EQ(QApplication::focusWidget(), button("next-step")) << step;
        press_return();
    }
    ASSERT_EQ(v->step(), 5u);
    EXPECT_EQ(QApplication::focusWidget(), button("finish"));
    // Return on another focused button presses that one, as in any dialog.
    QTest::keyClick(button("finish"), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), button("prev-step"));
    press_return();
    EXPECT_EQ(v->step(), 4u);
    EXPECT_EQ(QApplication::focusWidget(), button("next-step"));
    press_return();
    // The first Return goes on to step 5 and this one presses the finish button. The flush inside
    // press_return is still valid, because the window is destroyed only once the event loop runs.
    press_return();
    EXPECT_TRUE(test::wait_until([&] { return v.isNull(); }));
    EXPECT_TRUE(settings::load().onboarded);
}

// "开始使用" that cannot be used yet takes no Return; the focus waits on the window and goes
// to the button once it can be used.
TEST_F(OnboardingWindow, ReturnWaitsForWhatFinishingNeeds) {
    // The only thing missing is accessibility, so setting this flag later is enough to enable the
    // finish button.
    ax = false;
    model_manager::MODEL_STATE.with(
        [](auto& s) { s.local_state = model_manager::LocalModelState{}; });
    OnboardingView* v = open(4);
    ASSERT_TRUE(test::wait_until([&] { return v->isActiveWindow(); }));
    // Space presses a focused button too, so this goes from step 4 to step 5.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    v->flush();
    ASSERT_EQ(v->step(), 5u);
    EXPECT_FALSE(button("finish")->isEnabled());
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // The forward button is hidden and the finish button is disabled, so neither can hold the
    // focus. The window itself takes it, and key presses still arrive there.
    EXPECT_EQ(QApplication::focusWidget(), v);
    QTest::keyClick(v, Qt::Key_Return);
    v->flush();
    // Return on the window neither closes it nor changes its step while finishing is not possible.
    EXPECT_EQ(window(), v);
    EXPECT_EQ(v->step(), 5u);
    ax = true;
    // The render that enables the button must also move the focus to it, without any key press
    // from the user.
    ow::notify_if_open();
    v->flush();
    EXPECT_EQ(QApplication::focusWidget(), button("finish"));
}

// A binding whose combination another program holds is named under the how-to list, with why;
// the list itself still says how the binding is meant to work.
TEST_F(OnboardingWindow, HowToUseNamesACombinationThatDoesNotWork) {
    auto service = std::make_shared<test::FakeHotkeyService>();
    ASSERT_TRUE(test::install_global_hotkey_manager(service));
    // The id is made from the modifiers and the key, so it matches the default binding
    // Shift+Alt+R, and the refusal applies to that binding.
    const uint32_t id =
        hotkey::hotkey_id(platform::hotkey_modifier::Shift | platform::hotkey_modifier::Alt,
                          *hotkey::parse_key_code("r"));
    service->refuse_as_taken(id);
    // Registers what the saved settings hold, and is called again after the service has changed
    // its answer.
    const auto register_all = [] {
        hotkey::GlobalHotkeyManager.get()->with(
            [](auto& m) { return hotkey::register_all_from_settings(*m, settings::load()); });
    };
    register_all();
    OnboardingView* v = open(4);
    QCoreApplication::processEvents();  // labels added to a shown page show on the next turn
    EXPECT_EQ(label("how-to-use-line-1")->text(), "1. 按一下 Shift+Alt+R 开始录音，再按一下结束");
    ASSERT_TRUE(label("how-to-use-hotkey-problem-1"));
    EXPECT_TRUE(shown(label("how-to-use-hotkey-problem-1")));
    EXPECT_EQ(label("how-to-use-hotkey-problem-1")->text(),
              "Shift+Alt+R 未生效：该快捷键已被其他程序占用。请换一个组合。");

    service->allow(id);
    // Registering again replaces the earlier failure, so the next render has no problem to name.
    register_all();
    v->notify();
    v->flush();
    EXPECT_FALSE(label("how-to-use-hotkey-problem-1"));
    // The manager is global and would otherwise be found by later tests in the same process.
    hotkey::GlobalHotkeyManager.set(nullptr);
}

// The model step against a real install: a backend that is down, then one that serves the
// tiny model slowly enough for the progress to show.
class OnboardingModelDownload : public OnboardingWindow {
protected:
    void SetUp() override {
        // The base fixture sets up the window state and the probes, which the steps below do not
        // replace.
        OnboardingWindow::SetUp();
        test::use_model_check_program();
        // A proxy from the environment could take the requests to the loopback server and change
        // which failure is seen.
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            test::set_env(name, nullptr);
    }

    std::string catalog(const Server& server) {
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        // Sizes and hashes come from the real files, because the install checks each download
        // against them.
        for (const auto& f : records)
            files.push_back({{"path", f.path}, {"size_bytes", f.size_bytes}, {"sha256", f.sha256}});
        nlohmann::ordered_json model = {
            {"id", "tiny"},
            {"display_name", "Tiny"},
            {"family", "sensevoice"},
            {"version", "1"},
            {"download", {{"base_url", server.url("/m/")}, {"files", files}}},
            {"entrypoint", {{"model_path", "model.onnx"}, {"tokens_path", "tokens.txt"}}}};
        return nlohmann::ordered_json{
            {"catalog_version", "c1"}, {"default_model_id", "tiny"}, {"models", {model}}}
            .dump();
    }

    std::vector<model_manager::RemoteModelFile> records = test::model_records(test::TINY_MODEL);
};

TEST_F(OnboardingModelDownload, BackendDownShowsTheFailureAndRetryDownloadsWithProgress) {
    // Nothing listens on this port, so connecting fails at once and the test need not wait for a
    // timeout.
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(test::closed_port());
    // This has to be set before the install starts, because the install asks this address for the
    // catalog.
    test::set_env("SONVIK_BACKEND_URL", unreachable.c_str());
    model_manager::ensure_default_model();
    OnboardingView* v = open(3);
    // The install runs in the background, so the test keeps asking for renders until the failure
    // shows.
    ASSERT_TRUE(test::wait_until(
        [&] {
            ow::notify_if_open();
            return label("model-status")->text() == "✗ 模型准备失败";
        },
        30s))
        << label("model-status")->text().toStdString();
    EXPECT_FALSE(label("model-description")->text().isEmpty());
    EXPECT_TRUE(shown(button("retry-model-download")));

    const std::string model = test::read_file(test::TINY_MODEL / "model.onnx");
    const std::string tokens = test::read_file(test::TINY_MODEL / "tokens.txt");
    // The handler refers to `server` itself to put its address in the catalog. This works because
    // it runs only when a request comes in, after the server is built and its port is known.
    Server server([&](const Server::RecordedRequest& request) {
        if (request.target == "/api/models")
            return Server::text(200, catalog(server));
        if (request.target == "/m/model.onnx") {
            // Half now and half later, so the step has a moment with partial progress.
            Server::Reply reply = Server::text(200, "", "application/octet-stream");
            const size_t half = model.size() / 2;
            // The 400 ms gap is long compared with the polling below, which gives the loop time to
            // catch a state between start and end.
            reply.chunks = {{0ms, model.substr(0, half)}, {400ms, model.substr(half)}};
            return reply;
        }
        if (request.target == "/m/tokens.txt")
            return Server::text(200, tokens, "text/plain");
        return Server::text(404, "");
    });
    // The address changes while the window is open, so the retry must use the new value and not
    // one kept from the first attempt.
    test::set_env("SONVIK_BACKEND_URL", server.url().c_str());
    click("retry-model-download");

    // Collects each text seen while polling, because the progress is gone by the time the model is
    // ready.
    std::set<std::string> seen;
    ASSERT_TRUE(test::wait_until(
        [&] {
            ow::notify_if_open();  // what the main loop does on every change of the model manager
            v->flush();
            // Read after the flush, so the text belongs to the state just rendered.
            seen.insert(label("model-status")->text().toStdString());
            return label("model-status")->text() == "✓ 模型已就绪";
        },
        60s))
        << label("model-status")->text().toStdString();
    EXPECT_FALSE(shown(button("retry-model-download")));
    // The label now comes from the catalog that the server sent: display name "Tiny" and version
    // "1".
    EXPECT_EQ(label("model-label")->text(), "Tiny 1");
    EXPECT_EQ(label("model-description")->text(), "已通过本地校验，可立即用于语音转写。");
    // Partial progress is a text of the downloading state with a percentage other than 100. It is
    // enough to have seen one, since which percentages are caught depends on timing.
    bool partial = false;
    for (const std::string& text : seen)
        if (text.starts_with("正在下载模型… ") && text != "正在下载模型… 100%")
            partial = true;
    EXPECT_TRUE(partial) << "no progress shown";
}

}  // namespace

/*
 * Opens, refreshes, raises and closes the onboarding window, which GlobalOnboardingState tracks
 * through a QPointer. Opening stores the step, create_window reads it back, and the view's
 * finished signal leads to close_and_mark_done, which saves the setting. The state must be set
 * beforehand: without it, opening does nothing and raising returns false.
 */
#include <QCoreApplication>

#include "onboarding_window/onboarding_window.h"

#include "input_device_monitor/input_device_monitor.h"

#include "components/onboarding/index.h"
#include "core/process_state.h"
#include "logger.h"
#include "settings/settings.h"
#include "ui/window_util.h"

namespace sonvik::onboarding_window {

namespace {

const logger::Target LOG{"sonvik::onboarding_window"};

// Registered during static initialisation. Clearing the hook brings back ui::primary_display_size
// for later windows.
const bool RESETS = core::register_reset([] {
    GlobalOnboardingState.set(nullptr);
    primary_display_size = nullptr;
});

QWidget* create_window() {
    auto state = GlobalOnboardingState.get();
    const std::size_t step =
        state ? state->with([](OnboardingState& s) { return s.initial_step; }) : 0;
    auto* view = new components::onboarding::OnboardingView(step);
    QObject::connect(view, &components::onboarding::OnboardingView::finished, view,
                     [] { close_and_mark_done(); });
    // Closing deletes the view, which empties the QPointer in the state, so the next request to
    // open builds a new window.
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                         Qt::WindowCloseButtonHint);
    view->setWindowTitle(QString());
    view->setFixedSize(WINDOW_SIZE);
    auto display = primary_display_size ? primary_display_size() : ui::primary_display_size();
    view->move(window_origin(display));
    return view;
}

}  // namespace

QPoint window_origin(std::optional<QSize> display) {
    return ui::centred_origin(display, WINDOW_SIZE, {200, 200});
}

void open_with_initial_step(std::size_t step) {
    auto state = GlobalOnboardingState.get();
    if (!state)
        return;
    const bool open = state->with([step](OnboardingState& s) {
        s.initial_step = step;
        return !s.window.isNull();
    });
    if (open)
        return;
    // The microphone step follows the devices as the settings window does: a sound server
    // that appears, or a microphone plugged in, shows without "重新检测". Scans may run on
    // any thread; the window is re-rendered on its own.
    static const bool following_devices = [] {
        input_device_monitor::on_list_changed([] {
            if (auto* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    app, [] { notify_if_open(); }, Qt::QueuedConnection);
        });
        return true;
    }();
    (void)following_devices;
    // create_window calls state->with itself, so it runs between two such calls rather than inside
    // one, and after the step is stored.
    QWidget* window = create_window();
    state->with([window](OnboardingState& s) { s.window = window; });
    ui::present(window);
    window->setFocus(Qt::ActiveWindowFocusReason);
}

void notify_if_open() {
    ui::update_if_open(GlobalOnboardingState);
}

bool raise_if_open() {
    auto state = GlobalOnboardingState.get();
    if (!state)
        return false;
    QPointer<QWidget> window = state->with([](OnboardingState& s) { return s.window; });
    // A minimised window still counts as visible in Qt; a hidden one does not.
    if (!window || !window->isVisible())
        return false;
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    ui::present(window);
    return true;
}

void close_and_mark_done() {
    if (auto state = GlobalOnboardingState.get()) {
        QPointer<QWidget> window = state->with([](OnboardingState& s) { return s.window; });
        if (window)
            window->close();
        // Qt defers the deletion after close(), so the pointer is cleared by hand to make the
        // window count as closed at once.
        state->with([](OnboardingState& s) { s.window.clear(); });
    }
    // The settings are loaded afresh and one field is changed, so the others are saved as they
    // were.
    settings::AppSettings document = settings::load();
    document.onboarded = true;
    if (auto saved = settings::save(document); !saved)
        LOG.error("保存引导完成标记失败: {}", saved.error().chain());
    LOG.info("引导完成，已标记 onboarded = true");
}

}  // namespace sonvik::onboarding_window

#include "onboarding_window/onboarding_window.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/window_util.h"

namespace sonvik::onboarding_window {

namespace {

// The onboarding steps arrive with the onboarding window itself.
QWidget* create_window(int step) {
    auto* window = new QWidget();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("欢迎使用 Sonvik"));
    window->resize(560, 420);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(QStringLiteral("欢迎使用 Sonvik (%1/6)").arg(step + 1)));
    ui::center_on_primary_display(window);
    return window;
}

}  // namespace

void open_with_initial_step(int step) {
    auto state = GlobalOnboardingState.get();
    if (!state) return;
    auto [window, created] = state->with([step](OnboardingState& s) {
        s.step = step;
        bool created = s.window.isNull();
        if (created) s.window = create_window(step);
        return std::pair{s.window.data(), created};
    });
    if (created) ui::present(window);
}

void notify_if_open() {
    auto state = GlobalOnboardingState.get();
    if (!state) return;
    QPointer<QWidget> window = state->with([](OnboardingState& s) { return s.window; });
    if (window) window->update();
}

}  // namespace sonvik::onboarding_window

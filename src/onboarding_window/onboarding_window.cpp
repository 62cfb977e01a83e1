#include "onboarding_window/onboarding_window.h"

#include "ui/window_util.h"

namespace sonvik::onboarding_window {

void open_with_initial_step(int step) {
    auto state = GlobalOnboardingState.get();
    if (!state) return;
    state->with([step](OnboardingState& s) { s.step = step; });
    // The onboarding steps arrive with the onboarding window itself.
    auto [window, created] = ui::ensure_window(*state, [step] {
        return ui::create_text_window(QStringLiteral("欢迎使用 Sonvik"),
                                      QStringLiteral("欢迎使用 Sonvik (%1/6)").arg(step + 1),
                                      QSize(560, 420));
    });
    if (created) ui::present(window);
}

void notify_if_open() { ui::update_if_open(GlobalOnboardingState); }

}  // namespace sonvik::onboarding_window

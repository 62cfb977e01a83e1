#pragma once

#include <QPointer>
#include <QWidget>

#include "core/global.h"
#include "core/locked.h"

namespace sonvik::onboarding_window {

// Steps: 0 welcome, 1 microphone, 2 accessibility, 3 speech model, 4 how to use, 5 ready.
struct OnboardingState {
    QPointer<QWidget> window;
    int step = 0;
};

inline core::Global<core::Locked<OnboardingState>> GlobalOnboardingState;

// Records the step; opens the window at it when none is open (an open one stays as it is).
void open_with_initial_step(int step);
void notify_if_open();

}  // namespace sonvik::onboarding_window

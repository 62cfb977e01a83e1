#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include "core/global.h"
#include "core/locked.h"

namespace sonvik::onboarding_window {

inline constexpr QSize WINDOW_SIZE{520, 440};

struct OnboardingState {
    // The open window; null once it is closed.
    QPointer<QWidget> window;
    // Where the next new window starts.
    std::size_t initial_step = 0;
};

inline core::Global<core::Locked<OnboardingState>> GlobalOnboardingState;

// The size of the primary display, none without one. Tests replace it.
inline std::function<std::optional<QSize>()> primary_display_size;

// Centred on a display of that size, from the size alone; (200, 200) without a display.
QPoint window_origin(std::optional<QSize> display);

// Activates the application and records the step; opens the window at it when none is open.
// An open window keeps its own step and is not brought forward.
void open_with_initial_step(std::size_t step);
void notify_if_open();
// Brings the open window forward, out of the minimised state; false when none is open.
bool raise_if_open();
// Closes the window if it is open and saves `onboarded` = true.
void close_and_mark_done();

}  // namespace sonvik::onboarding_window

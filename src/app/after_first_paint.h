#pragma once

#include <chrono>
#include <functional>

class QCoreApplication;
class QObject;

namespace sonvik::app {

// Calls `at_paint` once, from inside the first paint event of any widget that reaches
// `application` from now on, then stops watching (every later event would pay for the check).
// Returns the watch, a child of `application`: deleting it stops the watching at once.
QObject* on_first_paint(QCoreApplication& application, std::function<void()> at_paint);

// Runs `work` once on the UI thread, out of the way of the first window: when `window_shown`,
// right after the first paint of a window (a paint that never comes, as for a window that is
// never mapped, holds it back for `longest` at most), else at the next turn of the event loop.
void after_first_paint(QCoreApplication& application, bool window_shown, std::function<void()> work,
                       std::chrono::milliseconds longest = std::chrono::seconds(1));

}  // namespace sonvik::app

#pragma once

// What the benchmarks of the settings window's sections share: driving the window as the
// window system would, and reading the figures.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QWheelEvent>
#include <QWidget>

#include "components/main_window/index.h"

namespace sonvik::bench {

// The folder a benchmark's homes and databases go in, set by its main().
inline std::filesystem::path& bench_root() {
    static std::filesystem::path root;
    return root;
}

// Processor time of the calling thread.
inline double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

template <typename Call>
double ms_of(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// What the event loop does before the screen shows a change: posted events and timers (the
// view's render among them), the widgets deleted later (outside exec() they would pile up),
// and the paint of what changed, which the update request posted by the change runs. Once
// more after the render, for what the render changed.
inline void settle(components::main_window::MainWindowView* view) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    view->flush();
    QCoreApplication::processEvents();
}

// The settings window at the size the benchmarks use, shown and painted. The caller deletes it.
inline QWidget* open_settings_window() {
    QWidget* window = components::main_window::create_window();
    window->resize(920, 680);
    window->show();
    settle(components::main_window::view_of(window));
    return window;
}

// Opens `section` from another one twice, into `figures` as "<visit>_ms" (wall) and
// "<visit>_cpu_ms": the first visit ("shown") builds its page, the second ("shown_again")
// finds it built.
inline void time_visits(components::main_window::MainWindowView* view,
                        components::main_window::SettingsSection section,
                        std::map<std::string, double>& figures) {
    for (const char* visit : {"shown", "shown_again"}) {
        view->select_section(components::main_window::SettingsSection::General);
        settle(view);
        const double cpu = thread_cpu_ms();
        figures[std::string(visit) + "_ms"] = ms_of([&] {
            view->select_section(section);
            settle(view);
        });
        figures[std::string(visit) + "_cpu_ms"] = thread_cpu_ms() - cpu;
    }
}

// One notch of the mouse wheel over the list, as the window system delivers it.
inline void wheel_notch(QWidget* viewport) {
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QWheelEvent notch(at, viewport->mapToGlobal(at), QPoint(),
                      QPoint(0, -QWheelEvent::DefaultDeltasPerStep), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &notch);
}

// The value at quantile `q` (0 the least, 1 the most); 0 without values.
inline double at_quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(q * double(values.size() - 1))];
}

}  // namespace sonvik::bench

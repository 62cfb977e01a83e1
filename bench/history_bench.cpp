// Opening the History section on 10,000 dictations and scrolling to the end, a wheel notch
// at a time: the time until the section is first painted and the slowest frame on the way
// down, pages fetched from the store included. Runs on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise (the label names the one used).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <benchmark/benchmark.h>

#include "components/main_window/history_page.h"
#include "components/main_window/index.h"
#include "history/history.h"
#include "main_window/main_window.h"
#include "recorder/wav.h"
#include "ui/virtual_list.h"

namespace {

namespace fs = std::filesystem;
namespace mw = sonvik::components::main_window;
using Clock = std::chrono::steady_clock;

constexpr int ROWS = 10000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void fill_store(const fs::path& home) {
    sonvik::history::ensure_db_exists();
    const fs::path audio = home / "sonvik_1.record.wav";
    (void)sonvik::recorder::write_wav_16k_mono(audio, std::vector<float>(160, 0.f));
    (void)sonvik::history::insert_record({audio, "明天上午十点和产品团队开会 讨论接入方案",
                                          "明天上午十点和产品团队开会，讨论接入方案。",
                                          1735781400000, 150, 800});
    // The other rows in one statement: a connection and a sync per row would take minutes.
    auto connection = sonvik::history::open_connection();
    if (!connection) std::abort();
    auto filled = connection->execute_batch(R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
        INSERT INTO recognition_history (audio_path, raw_text, polished_text,
            recognized_at_unix_ms, recognized_at, asr_elapsed_ms, polish_elapsed_ms)
        SELECT audio_path, '第 ' || n.i || ' 条 ' || raw_text, polished_text,
               recognized_at_unix_ms + n.i, recognized_at, asr_elapsed_ms + n.i % 90,
               polish_elapsed_ms
        FROM recognition_history, n WHERE id = 1;)");
    if (!filled) std::abort();
}

// What the event loop does before the screen shows a change: posted events and timers (the
// view's render among them), the widgets deleted later (outside exec() they would pile up),
// and the paint of what changed, which the update request posted by the change runs. Once
// more after the render, for what the render changed.
void settle(mw::MainWindowView* view) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    view->flush();
    QCoreApplication::processEvents();
}

// One notch of the mouse wheel over the list, as the window system delivers it.
void wheel_notch(QWidget* viewport) {
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QWheelEvent notch(at, viewport->mapToGlobal(at), QPoint(),
                      QPoint(0, -QWheelEvent::DefaultDeltasPerStep), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &notch);
}

void BM_HistoryOpenAndScrollToEnd(benchmark::State& state) {
    std::vector<double> frames;
    double first_paint = 0;
    size_t rows_loaded = 0;
    for (auto _ : state) {
        QWidget* window = mw::create_window();
        window->resize(920, 680);
        window->show();
        auto* view = mw::view_of(window);
        settle(view);

        const auto opened = Clock::now();
        view->select_section(mw::SettingsSection::History);
        settle(view);
        first_paint = ms_since(opened);

        auto* page = static_cast<mw::HistoryPage*>(view->page(mw::SettingsSection::History));
        QScrollBar* bar = page->list()->verticalScrollBar();
        QWidget* viewport = page->list()->viewport();
        frames.clear();
        // A frame: one wheel notch, the events it causes (a page fetched from the store
        // included) and the paint of the list.
        while (page->records().size() < size_t(ROWS) || bar->value() < bar->maximum()) {
            const int before = bar->value();
            const auto start = Clock::now();
            wheel_notch(viewport);
            settle(view);
            frames.push_back(ms_since(start));
            if (bar->value() == before) break;  // stuck: report what we have
        }
        rows_loaded = page->records().size();
        delete window;
    }
    std::vector<double> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) {
        return sorted.empty() ? 0 : sorted[size_t(q * double(sorted.size() - 1))];
    };
    state.counters["first_paint_ms"] = first_paint;
    state.counters["worst_frame_ms"] = sorted.empty() ? 0 : sorted.back();
    state.counters["median_frame_ms"] = at(0.5);
    state.counters["p99_frame_ms"] = at(0.99);
    state.counters["frames"] = double(frames.size());
    state.counters["rows_loaded"] = double(rows_loaded);
    state.SetLabel("platform " + QGuiApplication::platformName().toStdString());
}
BENCHMARK(BM_HistoryOpenAndScrollToEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QTemporaryDir home;
    setenv("HOME", home.path().toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", (home.path() + "/.local/share").toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8().constData(), 1);
    QApplication app(argc, argv);
    sonvik::main_window::init_global();
    fill_store(home.path().toStdString());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Opening the History section on 10,000 dictations and scrolling to the end, a page of the
// list at a time: the time until the section is first painted and the slowest frame on the
// way down, pages fetched from the store included. Runs on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QScrollBar>
#include <QTemporaryDir>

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

// Synchronous paint of everything that changed.
void paint(QWidget* window, mw::MainWindowView* view) {
    QCoreApplication::processEvents();
    view->flush();
    window->repaint();
}

void BM_HistoryOpenAndScrollToEnd(benchmark::State& state) {
    double first_paint = 0, worst_frame = 0, frames = 0, total = 0;
    for (auto _ : state) {
        QWidget* window = mw::create_window();
        window->resize(920, 680);
        window->show();
        auto* view = mw::view_of(window);
        paint(window, view);

        const auto opened = Clock::now();
        view->select_section(mw::SettingsSection::History);
        paint(window, view);
        first_paint = ms_since(opened);

        auto* page = static_cast<mw::HistoryPage*>(view->page(mw::SettingsSection::History));
        QScrollBar* bar = page->list()->verticalScrollBar();
        worst_frame = 0;
        frames = 0;
        total = 0;
        while (page->records().size() < size_t(ROWS) || bar->value() < bar->maximum()) {
            const auto start = Clock::now();
            bar->setValue(bar->value() + bar->pageStep());
            // What a scroll repaints: the list's viewport.
            QCoreApplication::processEvents();
            view->flush();
            page->list()->viewport()->repaint();
            const double frame = ms_since(start);
            worst_frame = std::max(worst_frame, frame);
            total += frame;
            ++frames;
            if (frames > ROWS || bar->pageStep() <= 0) break;  // no progress: report what we have
        }
        state.counters["rows_loaded"] = double(page->records().size());
        delete window;
    }
    state.counters["first_paint_ms"] = first_paint;
    state.counters["worst_frame_ms"] = worst_frame;
    state.counters["frames"] = frames;
    state.counters["mean_frame_ms"] = frames > 0 ? total / frames : 0;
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

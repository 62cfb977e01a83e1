// Opening the History section on 100,000 dictations and scrolling through them: the time
// until the section is painted (a first visit, which builds the page, and a later one), the
// frames of wheel notches from the top, and the frames of a scroll to the very end, the
// scroll bar dragged to its bottom again and again as pages come in (every frame fetching the
// next page from the store). Runs on the offscreen platform unless QT_QPA_PLATFORM says
// otherwise (the label names the one used).
//   build/bench/sonvik_history_bench [--benchmark_filter=REGEX]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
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
#include "window_bench.h"

namespace {

namespace fs = std::filesystem;
namespace mw = sonvik::components::main_window;
using namespace sonvik::bench;

// The sizes the section must meet its figures at, and the wheel notches measured from the top.
constexpr int64_t SIZES[] = {100000};
constexpr int NOTCHES = 300;

// A store of `rows` dictations in a data folder of its own.
void use_store_of(const fs::path& root, int64_t rows) {
    const fs::path home = root / std::to_string(rows);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    if (fs::exists(home))
        return;
    fs::create_directories(home);
    sonvik::history::ensure_db_exists();
    const fs::path audio = home / "sonvik_1.record.wav";
    (void)sonvik::recorder::write_wav_16k_mono(audio, std::vector<float>(160, 0.f));
    (void)sonvik::history::insert_record({audio, "明天上午十点和产品团队开会 讨论接入方案",
                                          "明天上午十点和产品团队开会，讨论接入方案。",
                                          1735781400000, 150, 800});
    // The other rows in one statement: a connection and a sync per row would take minutes.
    auto connection = sonvik::history::open_connection();
    if (!connection)
        std::abort();
    auto fill = connection->prepare(R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
        INSERT INTO recognition_history (audio_path, raw_text, polished_text,
            recognized_at_unix_ms, recognized_at, asr_elapsed_ms, polish_elapsed_ms)
        SELECT audio_path, '第 ' || n.i || ' 条 ' || raw_text, polished_text,
               recognized_at_unix_ms + n.i, recognized_at, asr_elapsed_ms + n.i % 90,
               polish_elapsed_ms
        FROM recognition_history, n WHERE id = 1;)");
    if (!fill || !fill->run({fill->bind(1, rows - 1)}))
        std::abort();
}

void BM_HistorySection(benchmark::State& state) {
    const int64_t rows = state.range(0);
    use_store_of(bench_root(), rows);
    std::map<std::string, double> figures;
    std::vector<double> notches, to_end;
    size_t rows_loaded = 0;
    for (auto _ : state) {
        QWidget* window = open_settings_window();
        auto* view = mw::view_of(window);
        time_visits(view, mw::SettingsSection::History, figures);

        auto* page = static_cast<mw::HistoryPage*>(view->page(mw::SettingsSection::History));
        QScrollBar* bar = page->list()->verticalScrollBar();
        QWidget* viewport = page->list()->viewport();
        // A frame: one wheel notch, the events it causes (a page fetched from the store
        // included) and the paint of the list.
        notches.clear();
        for (int i = 0; i < NOTCHES; ++i) {
            notches.push_back(ms_of([&] {
                wheel_notch(viewport);
                settle(view);
            }));
        }
        // The thumb dragged to the bottom, frame after frame, until the last row shows.
        to_end.clear();
        while (page->records().size() < size_t(rows) || bar->value() < bar->maximum()) {
            const size_t before = page->records().size();
            const int at = bar->value();
            to_end.push_back(ms_of([&] {
                bar->setValue(bar->maximum());
                settle(view);
            }));
            if (page->records().size() == before && bar->value() == at)
                break;  // stuck
        }
        rows_loaded = page->records().size();
        delete window;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    for (const auto& [name, value] : figures)
        state.counters[name] = value;
    state.counters["notch_p99_ms"] = at_quantile(notches, 0.99);
    state.counters["notch_worst_ms"] = at_quantile(notches, 1.0);
    state.counters["notch_median_ms"] = at_quantile(notches, 0.5);
    state.counters["to_end_frames"] = double(to_end.size());
    state.counters["to_end_p99_ms"] = at_quantile(to_end, 0.99);
    state.counters["to_end_worst_ms"] = at_quantile(to_end, 1.0);
    state.counters["to_end_median_ms"] = at_quantile(to_end, 0.5);
    state.counters["rows_loaded"] = double(rows_loaded);
    state.SetLabel("platform " + QGuiApplication::platformName().toStdString());
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : SIZES)
        b->Arg(size);
    b->Unit(benchmark::kMillisecond)->Iterations(1);
}
BENCHMARK(BM_HistorySection)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QTemporaryDir home;
    bench_root() = home.path().toStdString();
    setenv("HOME", home.path().toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8().constData(), 1);
    QApplication app(argc, argv);
    sonvik::main_window::init_global();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

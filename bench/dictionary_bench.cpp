// The personal dictionary at 10,000 and 50,000 entries in a real database file: the hits of a
// dictation-sized transcript (the first dictation after a start, with and without the index
// made ahead, and after one edit), the store's calls behind the Dictionary section, and the
// section itself on the offscreen platform (unless QT_QPA_PLATFORM says otherwise): shown,
// scrolled to its end a wheel notch at a time, and each of its actions.
//   build/bench/sonvik_dictionary_bench [--benchmark_filter=REGEX]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "components/main_window/dictionary_page.h"
#include "components/main_window/index.h"
#include "db/db.h"
#include "dictionary/dictionary.h"
#include "dictionary/learning.h"
#include "dictionary/matching.h"
#include "history/history.h"
#include "main_window/main_window.h"
#include "ui/button.h"
#include "ui/input.h"
#include "ui/virtual_list.h"
#include "window_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace sonvik;
using namespace sonvik::bench;

const char* const SYLLABLES[] = {"ka", "lo", "mi", "ne", "ru", "so", "ta", "vi",
                                 "ze", "do", "fa", "gu", "he", "jo", "pu", "wi"};

// A pronounceable word, different for every n.
std::string word(size_t n) {
    std::string out;
    do {
        out += SYLLABLES[n % 16];
        n /= 16;
    } while (n > 0);
    return out;
}

// A run of CJK ideographs, different for every n.
std::string han(size_t n, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        char32_t c = U'\u4e00' + static_cast<char32_t>((n * 7919 + i * 104729) % 20000);
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string upper(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string base36(size_t n) {
    std::string out;
    do {
        out.insert(out.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36]);
        n /= 36;
    } while (n > 0);
    return out;
}

struct Entry {
    std::string term;
    std::string aliases_json;
};

// A quarter each: capital abbreviations, English words, Chinese terms, compound names.
Entry entry(size_t i) {
    const std::string w = word(i);
    switch (i % 4) {
        case 0: {
            std::string abbreviation = "Q" + base36(i);
            std::string spaced;
            for (char c : abbreviation)
                spaced +=
                    fmt::format("{}{}", spaced.empty() ? "" : " ", static_cast<char>(c | 0x20));
            return {abbreviation, fmt::format(R"(["{}","{} 接口"])", spaced, abbreviation)};
        }
        case 1:
            return {upper(w.substr(0, 1)) + w.substr(1) + "ware",
                    fmt::format(R"(["{} ware","{}ware 模板"])", w, w)};
        case 2:
            return {han(i, 3), fmt::format(R"(["{}","{}"])", han(i + 1000003, 3), han(i, 4))};
        default:
            return {upper(w.substr(0, 1)) + w.substr(1) + "Flow",
                    fmt::format(R"(["{} flow","数据 {}flow"])", w, w)};
    }
}

// 500 characters of Chinese sentences with English words and dictionary terms in them,
// some as written, some through an alias, some one letter off.
std::string transcript() {
    const std::vector<std::string> pieces{
        "我们今天讨论一下 " + word(1) + " ware 的接口设计，然后把 ",
        entry(4).term,
        " 和 q 8 放进",
        entry(2).term,
        "里面，再看 the release notes and the roadmap for next week ",
        entry(3).term,
        " 以及数据 " + word(7) + "flow 还有一个 QX9 的问题需要跟进。",
    };
    std::string out;
    size_t characters = 0;
    for (size_t round = 0; characters < 500; ++round) {
        for (unsigned char c : pieces[round % pieces.size()]) {
            const bool starts_character = (c & 0xC0) != 0x80;
            if (starts_character && characters == 500)
                break;
            characters += starts_character;
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The sizes the dictionary must meet its figures at.
constexpr int64_t SIZES[] = {10000, 50000};
// How many times the section's benchmark does each action.
constexpr int ACTION_ROUNDS = 20;

void use_data_folder(const fs::path& folder) {
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
}

// One filled database per size, made once; every benchmark works on a copy of its own.
const fs::path& filled(size_t size) {
    static std::map<size_t, fs::path> folders;
    auto& folder = folders[size];
    if (folder.empty()) {
        folder = bench_root() / fmt::format("filled-{}", size);
        fs::create_directories(folder);
        use_data_folder(folder);
        dictionary::ensure_db_exists();
        auto connection = dictionary::open_connection();
        auto transaction = db::Transaction::begin(*connection);
        for (size_t i = 0; i < size; ++i) {
            const Entry e = entry(i);
            auto insert = connection->prepare(
                "INSERT OR IGNORE INTO dictionary_entries (term, normalized_term, aliases_json, "
                "enabled, created_at_unix_ms, updated_at_unix_ms, match_count) "
                "VALUES (?1, ?2, ?3, 1, ?4, ?4, 0);");
            (void)insert->bind(1, e.term);
            (void)insert->bind(2, dictionary::normalize_term(e.term));
            (void)insert->bind(3, e.aliases_json);
            (void)insert->bind(4, static_cast<int64_t>(i));
            (void)insert->run();
        }
        (void)transaction->commit();
    }
    return folder;
}

// A fresh copy of the filled database, as the program finds it when it starts: the program's
// connection, its index and its conflict check meet a file they have not read.
void use_fresh_copy(size_t size) {
    static int copies = 0;
    const fs::path from = filled(size);
    const fs::path to = bench_root() / fmt::format("copy-{}", ++copies);
    fs::create_directories(to / "sonvik");
    fs::copy_file(from / "sonvik" / "history.sqlite3", to / "sonvik" / "history.sqlite3");
    use_data_folder(to);
}

// A copy of its own for a benchmark that writes, kept for its repetitions.
void use_copy_for(const std::string& name, size_t size) {
    static std::map<std::string, fs::path> folders;
    auto& folder = folders[fmt::format("{}-{}", name, size)];
    if (folder.empty()) {
        use_fresh_copy(size);
        folder = std::getenv("XDG_DATA_HOME");
    }
    use_data_folder(folder);
}

void found_or_skip(benchmark::State& state,
                   const core::Result<std::vector<dictionary::DictionaryHit>>& found) {
    if (!found)
        state.SkipWithError(found.error().chain().c_str());
    else
        benchmark::DoNotOptimize(found->data());
}

// The candidates step of the first dictation after a start with nothing made ahead: the whole
// dictionary is read and prepared within the call.
void BM_FirstCandidates(benchmark::State& state) {
    const std::string text = transcript();
    for (auto _ : state) {
        state.PauseTiming();
        use_fresh_copy(size_t(state.range(0)));
        state.ResumeTiming();
        found_or_skip(state, dictionary::collect_polish_candidates(text));
    }
}

// The work made ahead once the first window is painted, on a thread of its own.
void BM_PrepareAfterStart(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        use_fresh_copy(size_t(state.range(0)));
        state.ResumeTiming();
        dictionary::prepare();
    }
}

// The candidates step of the first dictation once that work is done.
void BM_FirstCandidatesAfterPrepare(benchmark::State& state) {
    const std::string text = transcript();
    for (auto _ : state) {
        state.PauseTiming();
        use_fresh_copy(size_t(state.range(0)));
        dictionary::prepare();
        state.ResumeTiming();
        found_or_skip(state, dictionary::collect_polish_candidates(text));
    }
}

// The next dictation after one edit in the settings window (an entry's aliases changed) and
// the previous dictation's own writes (its hits counted, its history row).
void BM_CandidatesAfterOneEdit(benchmark::State& state) {
    use_copy_for("edit", size_t(state.range(0)));
    history::ensure_db_exists();
    const std::string text = transcript();
    (void)dictionary::collect_polish_candidates(text);
    int64_t round = 0;
    const fs::path audio = "/nonexistent.wav";
    for (auto _ : state) {
        state.PauseTiming();
        const int64_t id = 1 + (++round % 50);
        (void)dictionary::update_entry(id, entry(size_t(id - 1)).term,
                                       {fmt::format("edited {}", round)});
        auto hits = dictionary::collect_polish_candidates(text);
        (void)dictionary::record_hits(*hits);
        (void)history::insert_record({audio, "raw", "polished", 1, 1, 1});
        state.ResumeTiming();
        found_or_skip(state, dictionary::collect_polish_candidates(text));
    }
}

// The same after a change another program made to the file: the whole table is read again.
void BM_CandidatesAfterAnotherProgramsEdit(benchmark::State& state) {
    use_copy_for("other", size_t(state.range(0)));
    const std::string text = transcript();
    (void)dictionary::collect_polish_candidates(text);
    auto other = dictionary::open_connection();
    static int64_t stamp = 1'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        auto statement = other->prepare(
            "UPDATE dictionary_entries SET updated_at_unix_ms = ?1 WHERE id = 1 + ?1 % 50;");
        (void)statement->run({statement->bind(1, ++stamp)});
        state.ResumeTiming();
        found_or_skip(state, dictionary::collect_polish_candidates(text));
    }
}

// A dictation when nothing has changed since the last.
void BM_CollectPolishCandidates(benchmark::State& state) {
    use_copy_for("steady", size_t(state.range(0)));
    const std::string text = transcript();
    size_t hits = 0;
    for (auto _ : state) {
        auto found = dictionary::collect_polish_candidates(text);
        found_or_skip(state, found);
        hits = found ? found->size() : 0;
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["bytes"] = static_cast<double>(text.size());
}

// What the section asks the store for: every entry's place (on each visit and after each
// write), and the entries of the cards coming into view.
void BM_EntryPlaces(benchmark::State& state) {
    use_copy_for("read", size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(dictionary::list_entry_places()->data());
}

void BM_ReadCardEntries(benchmark::State& state) {
    use_copy_for("read", size_t(state.range(0)));
    std::vector<int64_t> ids;
    for (int64_t id = 4000; id < 4064; ++id)
        ids.push_back(id);
    for (auto _ : state)
        benchmark::DoNotOptimize(dictionary::read_entries(ids)->data());
}

// Switching an entry off or on, as its card's button does.
void BM_ToggleEntry(benchmark::State& state) {
    use_copy_for("toggle", size_t(state.range(0)));
    bool enabled = false;
    for (auto _ : state) {
        if (auto set = dictionary::set_entry_enabled(4000, enabled = !enabled); !set)
            state.SkipWithError(set.error().chain().c_str());
    }
}

// Adding an entry, conflict check included (the check made ready, as after the start).
void BM_CreateEntry(benchmark::State& state) {
    use_copy_for("create", size_t(state.range(0)));
    dictionary::prepare();
    static int64_t round = 0;
    for (auto _ : state) {
        const std::string term = fmt::format("Bench Term {}", ++round);
        if (auto created = dictionary::create_entry(term, {fmt::format("bench alias {}", round)});
            !created)
            state.SkipWithError(created.error().chain().c_str());
    }
}

// The Dictionary section of the settings window: the time its first paint takes from the
// sidebar click, in processor time of the UI thread; every frame of a scroll to its end,
// a wheel notch at a time; and each action on a card in the middle of the list, from the
// click to the next paint.
void BM_DictionarySection(benchmark::State& state) {
    namespace mw = components::main_window;
    use_copy_for("section", size_t(state.range(0)));
    dictionary::prepare();
    std::map<std::string, double> figures;
    std::map<std::string, std::vector<double>> actions;
    std::vector<double> frames;
    for (auto _ : state) {
        QWidget* window = open_settings_window();
        auto* view = mw::view_of(window);
        time_visits(view, mw::SettingsSection::Dictionary, figures);

        auto* page = static_cast<mw::DictionaryPage*>(view->page(mw::SettingsSection::Dictionary));
        ui::VirtualList* list = page->list();
        QScrollBar* bar = list->verticalScrollBar();
        frames.clear();
        while (bar->value() < bar->maximum()) {
            const int before = bar->value();
            frames.push_back(ms_of([&] {
                wheel_notch(list->viewport());
                settle(view);
            }));
            if (bar->value() == before)
                break;
        }

        // Actions on a card in the middle of the list, each a number of times: the slowest and
        // the median, from the click to the paint that shows its result.
        list->scrollToIndex(int(page->entry_count() / 2));
        settle(view);
        auto button = [&](const char* kind) -> ui::Button* {
            const int row = list->shownRange().first + 1;
            for (auto* b : list->rowWidget(row)->findChildren<ui::Button*>())
                if (b->objectName().startsWith(kind))
                    return b;
            return nullptr;
        };
        auto act = [&](const std::string& name, auto&& action) {
            const double cpu = thread_cpu_ms();
            actions[name + "_ms"].push_back(ms_of([&] {
                action();
                settle(view);
            }));
            actions[name + "_cpu_ms"].push_back(thread_cpu_ms() - cpu);
        };
        auto* save = window->findChild<ui::Button*>("save-dictionary-entry");
        auto* term = window->findChild<ui::Input*>("dictionary-term-input");
        for (int round = 0; round < ACTION_ROUNDS; ++round) {
            act("toggle", [&] { button("toggle-")->click(); });
            act("edit", [&] { button("edit-")->click(); });
            act("save", [&] { save->click(); });
            act("delete", [&] { button("delete-")->click(); });
            term->setText(QString("新增的词条 %1").arg(round));
            act("add", [&] { save->click(); });
        }
        delete window;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    for (const auto& [name, value] : figures)
        state.counters[name] = value;
    for (const auto& [name, values] : actions) {
        state.counters[name + "_median"] = at_quantile(values, 0.5);
        state.counters[name + "_worst"] = at_quantile(values, 1.0);
    }
    state.counters["frames"] = double(frames.size());
    state.counters["p99_frame_ms"] = at_quantile(frames, 0.99);
    state.counters["worst_frame_ms"] = at_quantile(frames, 1.0);
    state.counters["median_frame_ms"] = at_quantile(frames, 0.5);
    state.SetLabel("platform " + QGuiApplication::platformName().toStdString());
}

// The settings window's reads while a worker uses the database: what the History and the
// Dictionary sections call for a render (a page of dictations, the entries' places, the cards
// of the first screen), again and again on this thread until the worker is done; the longest
// and the median call are what the UI thread would wait.
template <typename Work>
void time_ui_reads_while(benchmark::State& state, Work&& work) {
    std::vector<dictionary::EntryPlace> places;
    db::ChangeCursor cursor;
    (void)dictionary::update_entry_places(places, cursor);
    std::vector<double> calls;
    std::atomic<bool> done = false;
    std::thread worker([&] {
        work();
        done = true;
    });
    auto timed = [&](auto&& call) { calls.push_back(ms_of([&] { call(); })); };
    while (!done) {
        timed([] { (void)history::list_recent_page(std::nullopt, 100); });
        timed([&] { (void)dictionary::update_entry_places(places, cursor); });
        std::vector<int64_t> ids;
        for (size_t i = 0; i < std::min<size_t>(places.size(), 48); ++i)
            ids.push_back(places[i].id);
        timed([&] { (void)dictionary::read_entries(ids); });
    }
    worker.join();
    state.counters["ui_call_longest_ms"] = at_quantile(calls, 1.0);
    state.counters["ui_call_p99_ms"] = at_quantile(calls, 0.99);
    state.counters["ui_call_median_ms"] = at_quantile(calls, 0.5);
    state.counters["ui_calls"] = double(calls.size());
}

// Dictations right after a start whose reading ahead is done: candidates, hits and a learned
// alias, ten times.
void BM_UiReadsWhileLearning(benchmark::State& state) {
    for (auto _ : state) {
        use_fresh_copy(size_t(state.range(0)));
        history::ensure_db_exists();
        dictionary::prepare();
        const std::string text = transcript();
        time_ui_reads_while(state, [&] {
            for (int i = 0; i < 10; ++i) {
                auto hits = dictionary::collect_polish_candidates(text);
                if (hits)
                    (void)dictionary::record_hits(*hits);
                auto learned = dictionary::learn_from_polish_corrections(
                    {{fmt::format("learned alias {}", i), entry(5).term,
                      dictionary::DictionaryLearnedCorrectionKind::TermAlias, 0.99f}});
                if (!learned || learned->aliases_added != 1)
                    std::abort();
            }
        });
    }
}

// The reading ahead of a start, on a file the program has not read yet: run it first in a
// process of its own (--benchmark_filter), else the kept index has the entries already.
void BM_UiReadsWhileReadingAhead(benchmark::State& state) {
    for (auto _ : state) {
        use_fresh_copy(size_t(state.range(0)));
        history::ensure_db_exists();
        time_ui_reads_while(state, [] { dictionary::prepare(); });
    }
}

// Another program holds the write lock for 10 s (the sqlite3 shell inside a transaction)
// while dictations store their rows, which wait for it and fail.
void BM_UiReadsWhileAnotherProgramHoldsTheWriteLock(benchmark::State& state) {
    for (auto _ : state) {
        use_fresh_copy(size_t(state.range(0)));
        history::ensure_db_exists();
        auto holder = db::Connection::open(db::database_path());
        if (!holder || !holder->execute_batch("BEGIN IMMEDIATE; UPDATE dictionary_entries SET "
                                              "match_count = match_count WHERE id = 1;"))
            std::abort();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        time_ui_reads_while(state, [&] {
            while (std::chrono::steady_clock::now() < until)
                (void)history::insert_record({"/r.wav", "t", "t", 1, 1, 1});
        });
        (void)holder->execute_batch("COMMIT;");
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : SIZES)
        b->Arg(size);
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_FirstCandidates)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_PrepareAfterStart)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_FirstCandidatesAfterPrepare)->Apply(sizes)->Iterations(5);
BENCHMARK(BM_CandidatesAfterOneEdit)->Apply(sizes);
BENCHMARK(BM_CandidatesAfterAnotherProgramsEdit)->Apply(sizes);
BENCHMARK(BM_CollectPolishCandidates)->Apply(sizes);
BENCHMARK(BM_EntryPlaces)->Apply(sizes);
BENCHMARK(BM_ReadCardEntries)->Apply(sizes);
BENCHMARK(BM_ToggleEntry)->Apply(sizes);
BENCHMARK(BM_CreateEntry)->Apply(sizes);
BENCHMARK(BM_DictionarySection)->Apply(sizes)->Iterations(1);
BENCHMARK(BM_UiReadsWhileReadingAhead)->Apply(sizes)->Iterations(1);
BENCHMARK(BM_UiReadsWhileLearning)->Apply(sizes)->Iterations(1);
BENCHMARK(BM_UiReadsWhileAnotherProgramHoldsTheWriteLock)->Apply(sizes)->Iterations(1);

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QTemporaryDir root;
    bench_root() = root.path().toStdString();
    setenv("HOME", root.path().toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (root.path() + "/.config").toUtf8().constData(), 1);
    QApplication app(argc, argv);
    main_window::init_global();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

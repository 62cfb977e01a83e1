// The Hotkeys, Dictionary, Preset library, ASR test and History sections of the settings
// window, each in the states a user meets, on sample data in a folder of their own.
#include <cstdlib>
#include <filesystem>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include "components/main_window/asr_test_page.h"
#include "components/main_window/dictionary_page.h"
#include "components/main_window/history_page.h"
#include "components/main_window/hotkey_page.h"
#include "components/main_window/index.h"
#include "components/main_window/preset_page.h"
#include "db/db.h"
#include "dictionary/dictionary.h"
#include "gallery/registry.h"
#include "history/history.h"
#include "recorder/wav.h"
#include "ui/virtual_list.h"

namespace sonvik::gallery {

namespace {

namespace mw = components::main_window;
namespace fs = std::filesystem;
using Section = mw::SettingsSection;

// All three are set because the XDG variables outrank HOME: HOME alone would leave the data folder
// wherever another group pointed XDG_DATA_HOME. For h = /tmp/a the data folder becomes
// /tmp/a/.local/share.
void use_home(const fs::path& h) {
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_DATA_HOME", (h / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
}

// A home of its own with its database, filled by `fill` once and chosen again on every call:
// other galleries point the data folder elsewhere in between. One for each `Fill`.
template <typename Fill>
const fs::path& home_with(Fill fill) {
    // Each lambda has a type of its own, so sample_home and large_home instantiate this template
    // separately and get separate folders. The static QTemporaryDir removes its folder when the
    // program ends.
    static QTemporaryDir dir;
    // The home is chosen before the databases are created, so that they land in it, and filled
    // last, when they exist. What a state writes later stays for the states that follow.
    static const fs::path home = [&] {
        const fs::path h = dir.path().toStdString();
        use_home(h);
        dictionary::ensure_db_exists();
        history::ensure_db_exists();
        fill(h);
        return h;
    }();
    use_home(home);
    return home;
}

// A few dictionary entries and dictations.
const fs::path& sample_home() {
    return home_with([](const fs::path& h) {
        (void)dictionary::create_entry("Kubernetes", {"库伯内特斯", "k8s"});
        (void)dictionary::create_entry("ChatGPT", {"chat gpt", "查特鸡皮提"});
        (void)dictionary::create_entry("周报", {});
        // Words without spaces wrap inside their card; aliases may hold a space.
        (void)dictionary::create_entry(
            "Supercalifragilisticexpialidociousnesswithoutanyspacesatallinthewholeterm",
            {"https://docs.example.com/guides/very-long-path-without-breaks/and-more/index.html"});
        (void)dictionary::create_entry("向量数据库",
                                       {"向量 数据库", "向亮数据库", "xiangliang shujuku"});
        // A card is as tall as its whole text: aliases over several lines.
        (void)dictionary::create_entry(
            "Retrieval-Augmented Generation",
            {"检索增强生成", "rag", "检所增强生成", "检索曾强生成", "瑞格", "r a g",
             "retrieval augmented", "增强检索生成", "检索增强", "retrival augmented generation",
             "检索加强生成"});
        const fs::path audio = h / "sonvik_1.record.wav";
        (void)recorder::write_wav_16k_mono(audio, std::vector<float>(1600, 0.f));
        const char* raw[] = {"明天上午十点和产品团队开会 讨论 chat gpt 接入的 方案",
                             "把这周的周报发给我\n顺便抄送给运营", "   "};
        const char* polished[] = {"明天上午十点和产品团队开会，讨论 ChatGPT 接入的方案。",
                                  "把这周的周报发给我，顺便抄送给运营。", ""};
        // Times lie 60,000 ms, one minute, apart, and the ASR times are 180, 181 and 182 ms. The
        // third record (i = 2) is the odd one: its raw text is only blanks, its polished text is
        // empty with a polish time of 0, and gone.wav is never written, so its recording is
        // missing.
        for (int i = 0; i < 3; ++i)
            (void)history::insert_record({i == 2 ? h / "gone.wav" : audio, raw[i], polished[i],
                                          uint64_t(1735781400000 + i * 60000), uint64_t(180 + i),
                                          uint64_t(i == 2 ? 0 : 950)});
    });
}

// 10,000 dictionary entries and 100,000 dictations, as a year of daily use leaves them.
const fs::path& large_home() {
    return home_with([](const fs::path& h) {
        // This record is the seed: in the new database it gets id 1, and the second bulk insert
        // below copies it. It must be in place before that insert runs, or there is nothing to
        // copy.
        const fs::path audio = h / "sonvik_1.record.wav";
        (void)recorder::write_wav_16k_mono(audio, std::vector<float>(1600, 0.f));
        (void)history::insert_record({audio, "明天上午十点和产品团队开会 讨论接入方案",
                                      "明天上午十点和产品团队开会，讨论接入方案。", 1735781400000,
                                      180, 950});
        auto connection = dictionary::open_connection();
        if (!connection)
            return;
        // The first insert counts i from 1 to 10,000 and varies the entries by remainders. i = 14
        // gives API14 without aliases (14 % 3 = 2), switched off (14 % 7 = 0), with 3 hits (14 %
        // 11). i = 22 gives 项目代号22 with one alias, switched on, with 0 hits and so a NULL last
        // match.
        auto transaction = db::Transaction::begin(*connection);
        // Terms of every kind: product names with aliases, Chinese terms, abbreviations; some
        // switched off, some with hits.
        if (auto entries = connection->prepare(R"(
                WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
                INSERT INTO dictionary_entries (term, normalized_term, aliases_json, enabled,
                    created_at_unix_ms, updated_at_unix_ms, match_count, last_matched_at_unix_ms)
                SELECT CASE i % 3 WHEN 0 THEN 'Product' || i WHEN 1 THEN '项目代号' || i
                                  ELSE 'API' || i END,
                       CASE i % 3 WHEN 0 THEN 'product' || i WHEN 1 THEN '项目代号' || i
                                  ELSE 'api' || i END,
                       CASE i % 3 WHEN 0 THEN json_array('product ' || i, '普若达克特 ' || i)
                                  WHEN 1 THEN json_array('项目 代号 ' || i)
                                  ELSE '[]' END,
                       i % 7 != 0, 1735700000000 + i * 1000, 1735700000000 + i * 1000,
                       i % 11, CASE WHEN i % 11 = 0 THEN NULL ELSE 1735780000000 + i END
                FROM n;)")) {
            (void)entries->run({entries->bind(1, int64_t{10000})});
        }
        // Joins the seed row with the numbers 1 to 99,999, which with the seed makes 100,000
        // records. Times step back one minute per copy: i = 99999 lies about 69 days before the
        // seed and has an ASR time of 180 + 9 = 189 ms. recognized_at comes from the same
        // milliseconds, divided by 1000 for datetime, so the two columns agree.
        if (auto rows = connection->prepare(R"(
                WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
                INSERT INTO recognition_history (audio_path, raw_text, polished_text,
                    recognized_at_unix_ms, recognized_at, asr_elapsed_ms, polish_elapsed_ms)
                SELECT audio_path, '第 ' || n.i || ' 条 ' || raw_text, polished_text,
                       recognized_at_unix_ms - n.i * 60000,
                       datetime((recognized_at_unix_ms - n.i * 60000) / 1000, 'unixepoch'),
                       asr_elapsed_ms + n.i % 90, polish_elapsed_ms
                FROM recognition_history, n WHERE id = 1;)")) {
            (void)rows->run({rows->bind(1, int64_t{99999})});
        }
        (void)transaction->commit();
    });
}

// The settings window at a section, with `prepare` run on its page.
template <typename Page>
QWidget* section(Section s, std::function<void(Page&)> prepare = {}, bool large = false) {
    if (large)
        large_home();
    else
        sample_home();
    // Created only after the home is chosen, so that the window and its pages find the right data
    // folder.
    QWidget* window = mw::create_window();
    mw::MainWindowView* view = mw::view_of(window);
    view->select_section(s);
    // The cast is not checked: Page must be the class of the page at s. prepare runs before the
    // window is shown, so it cannot count on a final size or layout.
    if (prepare)
        prepare(*static_cast<Page*>(view->page(s)));
    return window;
}

// Runs the event loop until `done` or two seconds have passed.
void wait_for(const std::function<bool()>& done) {
    // done is asked first, so a finished task costs no wait. A timeout is not reported: the caller
    // goes on and the state shows whatever is there by then.
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

const QSize SIZE{920, 680};

// The Hotkeys page; with `taken`, after a start-up whose binding another program holds.
QWidget* hotkeys(bool taken, std::function<void(mw::HotkeyPage&)> prepare = {}) {
    // Set before the window is made, in both cases: false also clears the refusing manager that an
    // earlier state may have left in place.
    use_taken_hotkeys(taken);
    return section<mw::HotkeyPage>(Section::Hotkey, std::move(prepare));
}

const Registration reg{
    "settings_sections", [] {
        return std::vector<State>{
            {"hotkey", [] { return hotkeys(false); }, SIZE},
            {"hotkey-wayland",
             [] {
                 // The variable is put back as soon as the window is made, so the page has to read
                 // it while it is being built.
                 return with_environment("XDG_SESSION_TYPE", "wayland",
                                         [] { return hotkeys(false); });
             },
             SIZE},
            {"hotkey-taken", [] { return hotkeys(true); }, SIZE},
            {"hotkey-recording",
             [] {
                 return hotkeys(false, [](mw::HotkeyPage& p) {
                     p.start_keyboard_recording(hotkey::HotkeyAction::Hold);
                 });
             },
             SIZE},
            {"dictionary", [] { return section<mw::DictionaryPage>(Section::Dictionary); }, SIZE},
            {"dictionary-error",
             [] {
                 // chatgpt repeats the sample entry ChatGPT in another case. The save may finish
                 // later, so the page is held until no edit is pending; otherwise the picture
                 // could miss the outcome.
                 return section<mw::DictionaryPage>(Section::Dictionary, [](mw::DictionaryPage& p) {
                     p.set_dictionary_form_values("chatgpt", "");
                     p.save_dictionary_entry();
                     wait_for([&p] { return !p.edits_pending(); });
                 });
             },
             SIZE},
            {"dictionary-editing",
             [] {
                 return section<mw::DictionaryPage>(Section::Dictionary, [](mw::DictionaryPage& p) {
                     // Finds the entry by its term, so its position in the list does not matter;
                     // an index that yields no entry is skipped.
                     for (size_t i = 0; i < p.entry_count(); ++i)
                         if (auto e = p.entry_at(i); e && e->term == "向量数据库")
                             p.start_dictionary_edit(*e);
                 });
             },
             SIZE},
            {"presets",
             [] {
                 return section<mw::DictionaryPage>(Section::Dictionary, [](mw::DictionaryPage& p) {
                     p.show_preset_page(true);
                     p.preset_page()->toggle_dictionary_preset_library_expanded("coding");
                     p.preset_page()->set_entry_selected("coding:github", false);
                 });
             },
             SIZE},
            {"asr-test", [] { return section<mw::AsrTestPage>(Section::AsrBenchmark); }, SIZE},
            {"asr-test-error",
             [] {
                 // sample_home writes no recording of this name, so the benchmark is given a
                 // missing file. Calling it here returns the home already in use, without filling
                 // it again.
                 return section<mw::AsrTestPage>(Section::AsrBenchmark, [](mw::AsrTestPage& p) {
                     p.choose_bench_file(sample_home() / "会议录音.wav");
                     p.run_benchmark();
                     wait_for([&p] { return !p.running(); });
                 });
             },
             SIZE},
            {"history", [] { return section<mw::HistoryPage>(Section::History); }, SIZE},
            {"dictionary-10000",
             [] { return section<mw::DictionaryPage>(Section::Dictionary, {}, true); }, SIZE},
            {"dictionary-10000-scrolled",
             [] {
                 // The zero timer fires once events are processed, while the shown window settles.
                 // With p as its context it is dropped if the page goes first.
                 return section<mw::DictionaryPage>(
                     Section::Dictionary,
                     [](mw::DictionaryPage& p) {
                         // Once the window has its size and the list its rows.
                         QTimer::singleShot(0, &p, [&p] { p.list()->scrollToIndex(5000); });
                     },
                     true);
             },
             SIZE},
            {"history-100000", [] { return section<mw::HistoryPage>(Section::History, {}, true); },
             SIZE},
            {"history-100000-error",
             [] {
                 // The rename is undone because large_home is filled only once: the dark pass
                 // opens the same database for history-100000 and would find no table.
                 return section<mw::HistoryPage>(
                     Section::History,
                     [](mw::HistoryPage& p) {
                         // A damaged store: the first page fails.
                         if (auto c = history::open_connection())
                             (void)c->execute_batch(
                                 "ALTER TABLE recognition_history RENAME TO damaged;");
                         p.load_history_records();
                         if (auto c = history::open_connection())
                             (void)c->execute_batch(
                                 "ALTER TABLE damaged RENAME TO recognition_history;");
                     },
                     true);
             },
             SIZE},
        };
    }};

}  // namespace

}  // namespace sonvik::gallery

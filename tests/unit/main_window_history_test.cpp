// The History page: paging through a real history database, the card texts, and playing or
// revealing recordings through stand-in desktop programs found in PATH.
#include <csignal>
#include <fstream>

#include <QClipboard>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QWheelEvent>

#include "components/main_window/history_page.h"
#include "components/main_window/page_boxes.h"
#include "history/history.h"
#include "recorder/wav.h"
#include "support/override.h"
#include "support/wait.h"
#include "ui/button.h"
#include "ui/copy_button.h"
#include "ui/rich_tooltip.h"
#include "ui/tokens.h"
#include "ui/virtual_list.h"
#include "unit/dictionary_test_util.h"
#include "unit/main_window_test_util.h"

using namespace sonvik;
using namespace sonvik::test;
using components::main_window::HistoryPage;
namespace fs = std::filesystem;

namespace {

class HistoryPageTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        history::ensure_db_exists();
        // Stand-ins for the desktop's player and folder opener: they note their arguments;
        // the player then plays for a long time, unless the file is a short one.
        bin = home() / "bin";
        fs::create_directories(bin);
        script("paplay",
               "echo \"$@\" >> \"$HOME/played\"\n"
               "case \"$1\" in *short*) exit 0;; esac\nexec sleep 60\n");
        script("xdg-open", "echo \"$@\" >> \"$HOME/opened\"\n");
        set_env("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    }
    void script(const char* name, const std::string& body) {
        const fs::path path = bin / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
    }
    // `count` dictations, the newest last; each with a recording on disk.
    static std::vector<fs::path> add_records(int count, const std::string& name = "rec") {
        std::vector<fs::path> paths;
        for (int i = 0; i < count; ++i) {
            const fs::path path = home() / (name + std::to_string(i) + ".wav");
            EXPECT_TRUE(recorder::write_wav_16k_mono(path, std::vector<float>(1600, 0.1f)));
            const std::string raw = "raw " + std::to_string(i);
            EXPECT_TRUE(history::insert_record(
                {path, raw, "polished", uint64_t(1700000000000 + i), uint64_t(120 + i), 45}));
            paths.push_back(path);
        }
        return paths;
    }
    static HistoryPage* page() { return static_cast<HistoryPage*>(view()->page(Section::History)); }
    static QString count_text() { return find<QLabel>("history-count")->text(); }
    static bool visible(const char* id) {
        auto* w = find<QWidget>(id);
        return w && w->isVisibleTo(window());
    }
    static void scroll_to_end() {
        page()->list()->scrollToIndex(page()->list()->count() - 1);
        render();
    }
    // The play button of a record, scrolled into view.
    static ui::Button* play(int64_t id) {
        const auto& records = page()->records();
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].id == id)
                page()->list()->scrollToIndex(int(i));
        render();
        return find<ui::Button>(QString("history-play-%1").arg(id).toUtf8());
    }
    static void click(QWidget* w) {
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton);
        render();
    }
    static std::string lines_of(const char* file) {
        return fs::exists(home() / file) ? read_file(home() / file) : "";
    }

    fs::path bin;
};

}  // namespace

TEST(HistoryTexts, PreviewCollapsesWhitespaceAndTheFullTextIsTrimmed) {
    using components::main_window::history_full_text;
    using components::main_window::history_preview_text;
    EXPECT_EQ(history_preview_text(" \n\t "), "无内容");
    EXPECT_EQ(history_full_text(" \n\t "), "无内容");
    EXPECT_EQ(history_preview_text("  你好\n\n世界   again  "), "你好 世界 again");
    EXPECT_EQ(history_full_text("  你好\n\n世界   again  "), "你好\n\n世界   again");
}

TEST(HistoryPaths, OnlyAbsolutePathsWithAFileAreUsed) {
    using components::main_window::usable_recording;
    const fs::path file = home() / "a.wav";
    std::ofstream(file) << "x";
    EXPECT_EQ(usable_recording(file.string()), file.string());
    EXPECT_EQ(usable_recording("a.wav"), std::nullopt);
    EXPECT_EQ(usable_recording("-a.wav"), std::nullopt);
    EXPECT_EQ(usable_recording(""), std::nullopt);
    EXPECT_EQ(usable_recording((home() / "gone.wav").string()), std::nullopt);
}

TEST_F(HistoryPageTest, AnEmptyStoreShowsTheEmptyBox) {
    open();
    go_to(Section::History);
    EXPECT_EQ(count_text(), "共 0 条");
    EXPECT_TRUE(visible("history-empty"));
    EXPECT_FALSE(visible("history-virtual-list"));
}

TEST_F(HistoryPageTest, PagesOfAHundredAndTheNextPageNearTheEnd) {
    add_records(100);
    open();
    go_to(Section::History);
    EXPECT_EQ(page()->records().size(), 100u);
    EXPECT_FALSE(page()->has_more());
    EXPECT_EQ(count_text(), "共 100 条");
    EXPECT_EQ(page()->records().front().raw_text, "raw 99") << "newest first";
    scroll_to_end();
    EXPECT_EQ(page()->records().size(), 100u);

    add_records(1, "late");
    go_to(Section::History);  // entering again starts over
    EXPECT_TRUE(page()->has_more());
    EXPECT_EQ(page()->list()->shownRange().first, 0);
    page()->list()->scrollToIndex(80);
    render();
    EXPECT_EQ(page()->records().size(), 100u) << "still more than 12 rows ahead";
    scroll_to_end();
    EXPECT_EQ(page()->records().size(), 101u);
    EXPECT_FALSE(page()->has_more());
    EXPECT_EQ(count_text(), "共 101 条");
}

// The rows are counted once; dictations stored while the page is open are added to the count
// and to the list at once (another program's rows at the next render).
TEST_F(HistoryPageTest, TheCountFollowsRowsStoredWhileThePageIsOpen) {
    add_records(3);
    open();
    go_to(Section::History);
    EXPECT_EQ(count_text(), "共 3 条");
    add_records(2, "later");
    EXPECT_TRUE(wait_until([] { return count_text() == "共 5 条"; })) << count_text().toStdString();
    // The new dictations are in the list as soon as they are counted, newest first.
    auto ids = [] {
        std::vector<int64_t> out;
        for (const auto& r : page()->records())
            out.push_back(r.id);
        return out;
    };
    // The new dictations are in the list as soon as they are counted, in their places.
    EXPECT_EQ(ids(), (std::vector<int64_t>{3, 5, 2, 4, 1}));
    EXPECT_EQ(page()->list()->count(), 5);
    EXPECT_NE(find<QWidget>("history-record-5"), nullptr);

    dictionary_sql(R"(INSERT INTO recognition_history (audio_path, raw_text, polished_text,
        recognized_at_unix_ms, recognized_at, asr_elapsed_ms, polish_elapsed_ms)
        VALUES ('/elsewhere.wav', 'x', 'x', 1, '1970-01-01 00:00:00', 1, 1);)");
    view()->notify();
    render();
    EXPECT_EQ(count_text(), "共 6 条");
    EXPECT_EQ(ids(), (std::vector<int64_t>{3, 5, 2, 4, 1, 6}));
    go_to(Section::History);
    EXPECT_EQ(ids(), (std::vector<int64_t>{3, 5, 2, 4, 1, 6}));
    EXPECT_EQ(count_text(), "共 6 条");
}

// The next page is fetched once the rows about to show end 12 rows or less before the last
// loaded one: showing rows up to index 87 of 100 fetches it, up to 86 does not.
TEST_F(HistoryPageTest, TheNextPageIsFetchedTwelveRowsBeforeTheEnd) {
    add_records(101);
    open();
    go_to(Section::History);
    ASSERT_EQ(page()->records().size(), 100u);
    emit page()->list()->rangeShown(80, 86);
    EXPECT_EQ(page()->records().size(), 100u);
    emit page()->list()->rangeShown(81, 87);
    EXPECT_EQ(page()->records().size(), 101u);
}

TEST_F(HistoryPageTest, AFailingPageKeepsWhatWasLoadedAndStopsLoading) {
    add_records(150);
    open();
    go_to(Section::History);
    ASSERT_EQ(page()->records().size(), 100u);
    dictionary_sql("ALTER TABLE recognition_history RENAME TO moved_away;");
    scroll_to_end();
    EXPECT_EQ(page()->records().size(), 100u);
    EXPECT_TRUE(visible("history-error"));
    EXPECT_FALSE(find<components::main_window::ErrorBox>("history-error")->message().isEmpty());
    EXPECT_FALSE(page()->has_more());
    EXPECT_TRUE(visible("history-virtual-list"));

    // The first page failing: the error box, a count of 0 and no list; the history is not
    // said to be empty, as nobody knows.
    go_to(Section::History);
    EXPECT_TRUE(visible("history-error"));
    EXPECT_FALSE(visible("history-empty"));
    EXPECT_EQ(count_text(), "共 0 条");
    EXPECT_TRUE(visible("history-count"));
    EXPECT_FALSE(visible("history-virtual-list"));
}

TEST_F(HistoryPageTest, CardsShowTheirRecordAndCopyTheFullText) {
    const fs::path audio = home() / "one.wav";
    ASSERT_TRUE(recorder::write_wav_16k_mono(audio, std::vector<float>(160, 0.f)));
    ASSERT_TRUE(
        history::insert_record({audio, "  第一行\n第二行  ", "   ", 1700000000000, 321, 0}));
    open();
    go_to(Section::History);
    const int64_t id = page()->records().front().id;
    auto* raw_copy = find<ui::CopyButton>(QString("history-raw-copy-%1").arg(id).toUtf8());
    auto* polished_copy =
        find<ui::CopyButton>(QString("history-polished-copy-%1").arg(id).toUtf8());
    ASSERT_NE(raw_copy, nullptr);
    EXPECT_EQ(raw_copy->value(), "第一行\n第二行");
    EXPECT_EQ(polished_copy->value(), "无内容");
    click(polished_copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "无内容");
    EXPECT_EQ(play(id)->toolTip(), "播放录音");
    EXPECT_EQ(find<QWidget>(QString("history-folder-%1").arg(id).toUtf8())->toolTip(),
              "打开所在文件夹");

    // A recording gone from disk: both buttons off, saying so.
    fs::remove(audio);
    go_to(Section::History);
    EXPECT_FALSE(play(id)->isEnabled());
    EXPECT_EQ(play(id)->toolTip(), "录音文件已丢失");
    EXPECT_FALSE(find<QWidget>(QString("history-folder-%1").arg(id).toUtf8())->isEnabled());
}

namespace {

void enter(QWidget* w) {
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(w, &event);
}

// One notch over `w`, as the window system delivers it: to the widget under the pointer, then
// (not taken there) to the list that scrolls. An event sent by hand goes to one widget only.
void wheel_notch(QWidget* w, QWidget* list) {
    for (QWidget* to : {w, list}) {
        const QPointF at(5, 5);
        QWheelEvent notch(at, to->mapToGlobal(at), QPoint(),
                          QPoint(0, -QWheelEvent::DefaultDeltasPerStep), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(to, &notch);
    }
}

ui::RichTooltip* tooltip_of(QWidget* anchor) {
    return anchor->findChild<ui::RichTooltip*>();
}

}  // namespace

// The tooltip is there to show the whole text: an address and a word of 300 letters are broken
// over lines within its 560 px, not cut off at its edge.
TEST_F(HistoryPageTest, TheTooltipBreaksLongWordsSoTheWholeTextShows) {
    const std::string url =
        "https://example.com/" + std::string(80, 'x') + "/a?b=" + std::string(60, 'y');
    const std::string word(300, 'w');
    const fs::path audio = home() / "a.wav";
    ASSERT_TRUE(recorder::write_wav_16k_mono(audio, std::vector<float>(160, 0.f)));
    ASSERT_TRUE(history::insert_record({audio, url + "\n" + word, "短句", 1700000000000, 1, 1}));
    test::Override rest(ui::TIMING.tooltip_rest, std::chrono::milliseconds(20));
    open();
    go_to(Section::History);
    auto* anchor =
        find<QWidget>(QString("history-raw-tooltip-%1").arg(page()->records()[0].id).toUtf8());
    ASSERT_NE(anchor, nullptr);
    enter(anchor);
    ui::RichTooltip* tip = tooltip_of(anchor);
    ASSERT_TRUE(tip && test::wait_until([&] { return tip->isVisible(); }));
    EXPECT_LE(tip->width(), ui::RichTooltip::MAX_SIZE.width());
    auto* text = tip->findChild<QTextEdit*>("rich-tooltip-text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText().toStdString(), url + "\n" + word);
    int lines = 0;
    for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next()) {
        QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i, ++lines)
            EXPECT_LE(layout->lineAt(i).naturalTextWidth(), text->viewport()->width() + 0.5) << i;
    }
    EXPECT_GE(lines, 4) << "both long words are broken";
    EXPECT_LE(text->document()->idealWidth(), text->viewport()->width());
}

// A one-line text gets a box of one line with its margins, no blank band below it.
TEST_F(HistoryPageTest, TheTooltipOfAOneLineTextIsOneLineHigh) {
    ASSERT_TRUE(history::insert_record({"/a.wav", "短句", "短句", 1700000000000, 1, 1}));
    test::Override rest(ui::TIMING.tooltip_rest, std::chrono::milliseconds(20));
    open();
    go_to(Section::History);
    auto* anchor =
        find<QWidget>(QString("history-polished-tooltip-%1").arg(page()->records()[0].id).toUtf8());
    ASSERT_NE(anchor, nullptr);
    enter(anchor);
    ui::RichTooltip* tip = tooltip_of(anchor);
    ASSERT_TRUE(tip && test::wait_until([&] { return tip->isVisible(); }));
    const int line = QFontMetrics(ui::text_font(0.875)).lineSpacing();
    const int margins = 2 * ui::rem(0.5) + 2;
    EXPECT_GE(tip->height(), line + margins);
    EXPECT_LE(tip->height(), line + margins + 4);
    auto* text = tip->findChild<QTextEdit*>("rich-tooltip-text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->height(), tip->height() - 2) << "the text fills the box";
}

// Rows move under a resting pointer while the wheel scrolls the list: no tooltip opens for
// them, one that was open closes at the first notch, and once the list is still the tooltip
// opens for the card now under the pointer, with that card's text.
TEST_F(HistoryPageTest, NoTooltipOpensWhileTheWheelScrollsTheList) {
    add_records(40);
    test::Override rest(ui::TIMING.tooltip_rest, std::chrono::milliseconds(80));
    open();
    go_to(Section::History);
    QWidget* viewport = page()->list()->viewport();
    // The preview under a point of the list, as the pointer finds it.
    auto preview_at = [viewport](QPoint at) -> QWidget* {
        for (QWidget* w = viewport->childAt(at); w && w != viewport; w = w->parentWidget())
            if (w->objectName().startsWith("history-raw-tooltip-"))
                return w;
        return nullptr;
    };
    QWidget* anchor =
        find<QWidget>(QString("history-raw-tooltip-%1").arg(page()->records()[0].id).toUtf8());
    ASSERT_NE(anchor, nullptr);
    const QPoint pointer = anchor->mapTo(viewport, QPoint(10, 10));
    ui::RichTooltip* tip = tooltip_of(anchor);
    enter(anchor);
    EXPECT_FALSE(tip->isVisible()) << "not before the pointer has rested";
    ASSERT_TRUE(test::wait_until([&] { return tip->isVisible(); }));

    for (int notch = 0; notch < 8; ++notch) {
        // The window system tells the widget now under the pointer that it entered it.
        QWidget* under = preview_at(pointer);
        if (under && under != anchor)
            enter(under);
        wheel_notch(under ? under : viewport, viewport);
        for (auto* t : window()->findChildren<ui::RichTooltip*>())
            EXPECT_FALSE(t->isVisible()) << "notch " << notch;
        QTest::qWait(20);
        for (auto* t : window()->findChildren<ui::RichTooltip*>())
            EXPECT_FALSE(t->isVisible()) << "notch " << notch;
    }
    const int row = page()->list()->shownRange().first + 1;
    EXPECT_GT(row, 2) << "the wheel scrolled the list";
    // A card filled again for another record: its tooltip shows that record.
    anchor = nullptr;
    for (QWidget* w : page()->list()->rowWidget(row)->findChildren<QWidget*>())
        if (w->objectName().startsWith("history-raw-tooltip-"))
            anchor = w;
    ASSERT_NE(anchor, nullptr);
    enter(anchor);
    tip = tooltip_of(anchor);
    ASSERT_TRUE(test::wait_until([&] { return tip->isVisible(); }));
    EXPECT_EQ(tip->text().toStdString(), page()->records()[size_t(row)].raw_text);
}

TEST_F(HistoryPageTest, OnePlayerAtATimeStoppedByItsButtonByLeavingOrByItsEnd) {
    const auto paths = add_records(2);
    add_records(1, "short");
    open();
    go_to(Section::History);
    auto id_of = [](const fs::path& path) {
        for (const auto& r : page()->records())
            if (r.audio_path == path.string())
                return r.id;
        return int64_t{-1};
    };
    const int64_t a = id_of(paths[0]), b = id_of(paths[1]), shorter = id_of(home() / "short0.wav");

    click(play(a));
    ASSERT_NE(page()->playback(), nullptr);
    const qint64 first_pid = page()->playback()->processId();
    EXPECT_EQ(page()->playing_id(), a);
    EXPECT_EQ(play(a)->text(), "⏸");
    EXPECT_EQ(play(a)->toolTip(), "暂停播放");

    // A second play stops the first: killed and reaped before the next one starts.
    click(play(b));
    EXPECT_EQ(page()->playing_id(), b);
    EXPECT_NE(page()->playback()->processId(), first_pid);
    EXPECT_NE(::kill(pid_t(first_pid), 0), 0) << "the first player is gone";
    EXPECT_EQ(play(a)->text(), "▶");
    // The player gets the path as its one argument (the first may be gone before it wrote).
    EXPECT_TRUE(wait_until([&] { return lines_of("played").ends_with(paths[1].string() + "\n"); }))
        << lines_of("played");

    // Its own button stops it.
    click(play(b));
    EXPECT_EQ(page()->playback(), nullptr);
    EXPECT_EQ(play(b)->text(), "▶");

    // A player that ends by itself is noticed at the next render.
    click(play(shorter));
    ASSERT_TRUE(wait_until([] {
        render();
        return !page()->playing_id();
    }));
    EXPECT_EQ(play(shorter)->text(), "▶");

    // Leaving the page stops playback; so does closing the window.
    click(play(a));
    const qint64 pid = page()->playback()->processId();
    go_to(Section::General);
    EXPECT_EQ(page()->playback(), nullptr);
    EXPECT_NE(::kill(pid_t(pid), 0), 0);
    go_to(Section::History);
    click(play(a));
    const qint64 last = page()->playback()->processId();
    QTest::keyClick(window(), Qt::Key_W, Qt::ControlModifier);
    QCoreApplication::processEvents();
    EXPECT_NE(::kill(pid_t(last), 0), 0);
}

TEST_F(HistoryPageTest, RevealOpensTheFolderWhenNoFileManagerAnswers) {
    const auto paths = add_records(1);
    open();
    go_to(Section::History);
    click(find<QWidget>(QString("history-folder-%1").arg(page()->records()[0].id).toUtf8()));
    EXPECT_TRUE(wait_until([&] { return lines_of("opened") == home().string() + "\n"; }))
        << lines_of("opened");
}

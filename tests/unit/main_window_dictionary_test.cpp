// The Dictionary section: the entry form and cards, and the preset library page with its
// ticks and imports, on a real dictionary database.
#include <map>

#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "components/main_window/dictionary_page.h"
#include "components/main_window/page_boxes.h"
#include "components/main_window/preset_page.h"
#include "dictionary/matching.h"
#include "dictionary/presets.h"
#include "ui/button.h"
#include "ui/clamped_label.h"
#include "ui/input.h"
#include "ui/switch.h"
#include "ui/text_area.h"
#include "ui/tokens.h"
#include "ui/virtual_list.h"
#include "unit/dictionary_test_util.h"
#include "unit/main_window_test_util.h"

using namespace sonvik;
using namespace sonvik::test;
using components::main_window::DictionaryPage;
using components::main_window::ErrorBox;

namespace {

class DictionaryPageTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        dictionary::ensure_db_exists();
        open();
        go_to(Section::Dictionary);
    }
    static DictionaryPage* page() {
        return static_cast<DictionaryPage*>(view()->page(Section::Dictionary));
    }
    // The entries as the page holds them, in list order.
    static std::vector<dictionary::DictionaryEntry> entries() {
        std::vector<dictionary::DictionaryEntry> out;
        for (size_t i = 0; i < page()->entry_count(); ++i)
            if (auto e = page()->entry_at(i))
                out.push_back(*e);
        return out;
    }
    static int index_of(int64_t id) {
        const auto all = entries();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].id == id)
                return int(i);
        return -1;
    }
    // Scrolls the list until the card of `id` is in view (the list builds only those).
    static void reveal(int64_t id) {
        page()->list()->ensureIndexVisible(index_of(id));
        render();
    }
    static void click(const QString& id) {
        auto* w = find<QWidget>(id.toUtf8().constData());
        if (!w && id.contains("dictionary-entry-")) {
            reveal(id.section('-', -1).toLongLong());
            w = find<QWidget>(id.toUtf8().constData());
        }
        ASSERT_NE(w, nullptr) << id.toStdString();
        ASSERT_TRUE(w->isVisibleTo(window())) << id.toStdString();
        QTest::mouseClick(w, Qt::LeftButton);
        settle();
    }
    // The writes run on a worker: the page is settled once they are all answered.
    static void settle() {
        ASSERT_TRUE(wait_until([] { return !page()->edits_pending(); }));
        render();
    }
    static void type(const char* id, const QString& text) {
        // What typing leaves; the form reads its fields only when saved.
        if (auto* area = find<ui::TextArea>(id))
            area->setPlainText(text);
        else
            find<ui::Input>(id)->setText(text);
    }
    static ui::TextArea* aliases_field() { return find<ui::TextArea>("dictionary-aliases-input"); }
    static QString aliases_text() {
        auto* field = aliases_field();
        return field ? field->text() : "<not a multi-line field>";
    }
    static QString label(const QString& id) {
        if (auto* l = find<QLabel>(id.toUtf8().constData()))
            return l->text();
        if (auto* l = find<ui::ClampedLabel>(id.toUtf8().constData()))
            return l->text();
        return "<missing>";
    }
    static QString error() {
        auto* box = find<ErrorBox>(page()->showing_preset_page() ? "dictionary-preset-error"
                                                                 : "dictionary-error");
        return box->isVisibleTo(window()) ? box->message() : QString();
    }
    static int64_t id_of(const std::string& term) {
        for (const auto& e : entries())
            if (e.term == term)
                return e.id;
        return -1;
    }
    static QString focused() {
        QWidget* f = QApplication::focusWidget();
        return f ? f->objectName() : QString();
    }
    // The top of a widget in the list's viewport.
    static int top_in_list(QWidget* w) {
        return w->mapTo(page()->list()->viewport(), QPoint(0, 0)).y();
    }
    static std::vector<std::string> terms() {
        std::vector<std::string> out;
        auto listed = dictionary::list_entries();
        EXPECT_TRUE(listed);
        if (listed)
            for (const auto& e : *listed)
                out.push_back(e.term);
        return out;
    }
};

}  // namespace

TEST(DictionaryStatusLine, HitsAndLastMatch) {
    dictionary::DictionaryEntry e;
    e.match_count = 3;
    e.last_matched_at = "2025-01-02 09:30:00";
    EXPECT_EQ(components::main_window::entry_status_line(e),
              "状态：已启用 · 命中 3 次，最近一次 2025-01-02 09:30:00");
    e = {};
    e.enabled = false;
    EXPECT_EQ(components::main_window::entry_status_line(e), "状态：已禁用 · 命中 0 次");
}

TEST_F(DictionaryPageTest, AddEditToggleAndDeleteEntries) {
    EXPECT_EQ(label("dictionary-count"), "共 0 条");
    EXPECT_TRUE(find<QWidget>("dictionary-empty")->isVisibleTo(window()));

    // An empty term is refused; the alias text stays where it was typed.
    type("dictionary-aliases-input", "git hub");
    click("save-dictionary-entry");
    EXPECT_EQ(error(), "词条不能为空");
    EXPECT_EQ(aliases_text(), "git hub");

    type("dictionary-term-input", "GitHub");
    type("dictionary-aliases-input", "git hub，Git-Hub");
    click("save-dictionary-entry");
    EXPECT_EQ(error(), "");
    const int64_t id = id_of("GitHub");
    ASSERT_GT(id, 0);
    EXPECT_EQ(entries()[0].aliases, (std::vector<std::string>{"git hub"}));
    EXPECT_EQ(find<ui::Input>("dictionary-term-input")->text(), "");
    EXPECT_EQ(label(QString("dictionary-entry-status-%1").arg(id)), "状态：已启用 · 命中 0 次");
    EXPECT_FALSE(find<QWidget>("dictionary-empty")->isVisibleTo(window()));

    ASSERT_TRUE(dictionary::create_entry("ChatGPT", {"chat gpt", "查特鸡皮提"}));
    go_to(Section::Dictionary);  // the sidebar entry reloads
    EXPECT_EQ(label("dictionary-count"), "共 2 条");
    const int64_t chat = id_of("ChatGPT");

    // Editing fills the form, one alias a line; saving unchanged keeps both aliases.
    click(QString("edit-dictionary-entry-%1").arg(chat));
    EXPECT_EQ(aliases_text(), "chat gpt\n查特鸡皮提");
    EXPECT_EQ(find<ui::Button>("save-dictionary-entry")->text(), "更新词条");
    EXPECT_EQ(find<ui::Button>("clear-dictionary-entry-form")->text(), "取消编辑");
    click("save-dictionary-entry");
    EXPECT_EQ(entries()[0].aliases, (std::vector<std::string>{"chat gpt", "查特鸡皮提"}));
    EXPECT_EQ(page()->editing_id(), std::nullopt);

    // Disabling moves the card to the top and relabels its button.
    click(QString("toggle-dictionary-entry-%1").arg(id));
    EXPECT_EQ(terms().front(), "GitHub");
    EXPECT_EQ(find<ui::Button>(QString("toggle-dictionary-entry-%1").arg(id).toUtf8())->text(),
              "启用");

    // Deleting another entry leaves the form; deleting the edited one empties it.
    click(QString("edit-dictionary-entry-%1").arg(chat));
    click(QString("delete-dictionary-entry-%1").arg(id));
    EXPECT_EQ(page()->editing_id(), chat);
    EXPECT_EQ(find<ui::Input>("dictionary-term-input")->text(), "ChatGPT");
    click(QString("delete-dictionary-entry-%1").arg(chat));
    EXPECT_EQ(page()->editing_id(), std::nullopt);
    EXPECT_EQ(find<ui::Input>("dictionary-term-input")->text(), "");
    EXPECT_EQ(label("dictionary-count"), "共 0 条");
}

TEST_F(DictionaryPageTest, AFailedSaveKeepsTheFormAndThePresetPageClearsTheError) {
    ASSERT_TRUE(dictionary::create_entry("ChatGPT", {}));
    type("dictionary-term-input", "chatgpt");
    click("save-dictionary-entry");
    EXPECT_EQ(error(), "该词条已存在");
    click("open-dictionary-presets-page");
    click("back-to-dictionary-entries");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(find<ui::Input>("dictionary-term-input")->text(), "chatgpt");
}

TEST_F(DictionaryPageTest, PresetLibrariesTickExpandAndImport) {
    click("open-dictionary-presets-page");
    for (const auto& library : dictionary::DICTIONARY_PRESET_LIBRARIES) {
        const QString key = QString::fromUtf8(library.key.data(), library.key.size());
        EXPECT_EQ(label("dictionary-preset-summary-" + key), "已选 7 / 7 · 默认折叠");
        EXPECT_EQ(find<ui::Button>(("dictionary-preset-import-" + key).toUtf8())->text(),
                  "导入已选 7 项");
        EXPECT_FALSE(find<QWidget>(("dictionary-preset-checkbox-" + key + ":").toUtf8()));
    }
    auto* chatgpt = find<ui::Checkbox>("dictionary-preset-checkbox-coding:chatgpt");
    ASSERT_NE(chatgpt, nullptr);
    EXPECT_FALSE(chatgpt->isVisibleTo(window())) << "libraries start collapsed";

    click("dictionary-preset-toggle-coding");
    EXPECT_EQ(find<ui::Button>("dictionary-preset-toggle-coding")->text(), "隐藏词条");
    EXPECT_TRUE(chatgpt->isVisibleTo(window()));
    EXPECT_TRUE(chatgpt->isOn());
    EXPECT_EQ(label("dictionary-preset-aliases-coding:chatgpt"), "候选写法：chat gpt / 查特鸡皮提");

    click("dictionary-preset-clear-all-coding");
    EXPECT_EQ(label("dictionary-preset-summary-coding"), "已选 0 / 7 · 默认折叠");
    EXPECT_FALSE(find<ui::Button>("dictionary-preset-import-coding")->isEnabled());
    EXPECT_EQ(label("dictionary-preset-summary-research"), "已选 7 / 7 · 默认折叠");
    page()->preset_page()->import_dictionary_preset_library("coding");
    render();
    EXPECT_EQ(notifications(), (std::vector<std::string>{"当前预设库没有选中的词条"}));

    click("dictionary-preset-select-all-coding");
    click("dictionary-preset-checkbox-coding:chatgpt");  // untick one word
    click("dictionary-preset-import-coding");
    EXPECT_EQ(notifications(),
              (std::vector<std::string>{"预设库导入完成：新增 6 条，补充别名 0 条，跳过 0 条"}));
    const auto imported = terms();
    EXPECT_EQ(imported.size(), 6u);
    EXPECT_EQ(std::count(imported.begin(), imported.end(), "ChatGPT"), 0);
    EXPECT_TRUE(page()->showing_preset_page());
    EXPECT_EQ(label("dictionary-preset-summary-coding"), "已选 6 / 7 · 默认折叠");

    click("dictionary-preset-import-coding");
    EXPECT_EQ(notifications(),
              (std::vector<std::string>{"预设库没有导入新词条，重复或冲突项已跳过"}));

    // A failing import shows its message; the back button removes it.
    dictionary_sql(R"(CREATE TRIGGER refuse BEFORE INSERT ON dictionary_entries
                      BEGIN SELECT RAISE(ABORT, 'refused'); END;)");
    click("dictionary-preset-import-research");
    EXPECT_FALSE(error().isEmpty());
    EXPECT_EQ(terms().size(), 6u);

    // Leaving the section keeps the page, its ticks and its expanded cards.
    go_to(Section::General);
    go_to(Section::Dictionary);
    EXPECT_TRUE(page()->showing_preset_page());
    EXPECT_TRUE(find<QWidget>("dictionary-preset-clear-all-coding")->isVisibleTo(window()));
    click("back-to-dictionary-entries");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(label("dictionary-count"), "共 6 条");
}

// A word without spaces is cut inside its card: the page never grows past the window, and
// every card keeps its buttons on screen, so the entry can still be deleted.
TEST_F(DictionaryPageTest, LongWordsStayInsideTheirCardsAndTheButtonsStayInTheWindow) {
    const std::string url = "https://example.com/" + std::string(120, 'q') + "/index.html";
    ASSERT_TRUE(dictionary::create_entry(std::string(200, 'a'), {}));
    ASSERT_TRUE(dictionary::create_entry("Supercalifragilisticexpialidociousnessmanship", {url}));
    ASSERT_TRUE(dictionary::create_entry("短词", {"别名"}));
    go_to(Section::Dictionary);
    ASSERT_EQ(page()->entry_count(), 3u);
    const QRect inside = window()->rect();
    for (const auto& e : entries()) {
        reveal(e.id);
        for (const char* name :
             {"toggle-dictionary-entry-", "edit-dictionary-entry-", "delete-dictionary-entry-"}) {
            auto* b = find<ui::Button>((name + std::to_string(e.id)).c_str());
            ASSERT_NE(b, nullptr);
            const QRect r(b->mapTo(window(), QPoint(0, 0)), b->size());
            EXPECT_TRUE(inside.contains(r)) << name << e.term.size();
        }
        auto* term =
            find<ui::ClampedLabel>(("dictionary-entry-term-" + std::to_string(e.id)).c_str());
        ASSERT_NE(term, nullptr);
        EXPECT_LT(term->mapTo(window(), QPoint(term->width(), 0)).x(), inside.width());
    }
    const int64_t long_id = entries().back().id;
    click(QString("delete-dictionary-entry-%1").arg(long_id));
    EXPECT_EQ(page()->entry_count(), 2u);
}

// A card shows its whole term and all its aliases, however many lines they take, and is no
// taller than they need: one alias line leaves no empty band under it.
TEST_F(DictionaryPageTest, CardsShowTheirWholeTextAndNoMore) {
    std::vector<std::string> many;
    for (int i = 0; i < 30; ++i)
        many.push_back("常见误识别写法 " + std::to_string(i));
    const std::string long_term = "一个很长很长的标准词，用来看它能不能整段显示出来 " +
                                  std::string("Very Long Product Name ") + "结尾";
    ASSERT_TRUE(dictionary::create_entry("短词", {"别名"}));
    ASSERT_TRUE(dictionary::create_entry(long_term, many));
    ASSERT_TRUE(dictionary::create_entry("两个", {"一", "二"}));
    go_to(Section::Dictionary);
    const int alias_line = QFontMetrics(ui::text_font(0.75)).lineSpacing();
    std::map<std::string, int> heights;
    for (const auto& e : entries()) {
        reveal(e.id);
        const std::string id = std::to_string(e.id);
        auto* term = find<ui::ClampedLabel>(("dictionary-entry-term-" + id).c_str());
        auto* aliases = find<ui::ClampedLabel>(("dictionary-entry-aliases-" + id).c_str());
        auto* card = find<QWidget>(("dictionary-entry-" + id).c_str());
        ASSERT_TRUE(term && aliases && card);
        for (auto* label : {term, aliases}) {
            EXPECT_FALSE(label->isClamped()) << e.term;
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << e.term;
            // The whole label lies inside its card.
            const QRect r(label->mapTo(card, QPoint(0, 0)), label->size());
            EXPECT_TRUE(card->rect().contains(r)) << e.term;
        }
        heights[e.term] = card->height();
        if (e.term != long_term) {
            EXPECT_EQ(aliases->height(), alias_line) << e.term;
        }
    }
    EXPECT_EQ(heights["短词"], heights["两个"]);
    EXPECT_GT(heights[long_term], heights["短词"] + 10 * alias_line);
    // The rows follow one another at their own heights.
    auto* list = page()->list();
    for (int i = 1; i < list->count(); ++i)
        EXPECT_EQ(list->contentTop(i), list->contentTop(i - 1) + list->rowHeight(i - 1)) << i;
}

// An alias may hold a space, so the field shows one alias a line; saving keeps all four.
TEST_F(DictionaryPageTest, TheAliasFieldShowsOneAliasALine) {
    const std::vector<std::string> aliases{"向量 数据库", "向亮数据库", "xiangliang", "shujuku"};
    ASSERT_TRUE(dictionary::create_entry("向量数据库", aliases));
    go_to(Section::Dictionary);
    click(QString("edit-dictionary-entry-%1").arg(id_of("向量数据库")));
    ui::TextArea* field = aliases_field();
    ASSERT_NE(field, nullptr) << "the alias field is not multi-line";
    EXPECT_EQ(field->document()->blockCount(), 4);
    EXPECT_EQ(field->text(), "向量 数据库\n向亮数据库\nxiangliang\nshujuku");
    EXPECT_GE(field->height(), 3 * field->fontMetrics().lineSpacing());
    click("save-dictionary-entry");
    EXPECT_EQ(entries()[0].aliases, aliases);
    EXPECT_EQ(field->text(), "");
}

// Ten thousand entries: the count is right, only the cards in view exist, and the last entry
// is reached by scrolling to the end. An action refreshes the cards in view on the widgets
// they have, it builds no card anew.
TEST_F(DictionaryPageTest, ManyEntriesBuildOnlyTheCardsInViewAndActionsReuseThem) {
    dictionary_sql(
        R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
        INSERT INTO dictionary_entries (term, normalized_term, aliases_json, enabled,
            created_at_unix_ms, updated_at_unix_ms, match_count)
        SELECT 'Term' || i, 'term' || i, '["t ' || i || '"]', 1, i, i, 0 FROM n;)");
    go_to(Section::Dictionary);
    EXPECT_EQ(label("dictionary-count"), "共 10000 条");
    const int cards = window()
                          ->findChildren<components::main_window::Box*>(
                              QRegularExpression("^dictionary-entry-\\d+$"))
                          .size();
    EXPECT_GT(cards, 0);
    EXPECT_LT(cards, 20);
    EXPECT_EQ(label(QString("dictionary-entry-term-%1").arg(10000)), "Term10000") << "newest first";

    page()->list()->setOffset(page()->list()->verticalScrollBar()->maximum());
    render();
    EXPECT_EQ(label(QString("dictionary-entry-term-%1").arg(1)), "Term1");
    EXPECT_EQ(label(QString("dictionary-entry-status-%1").arg(1)), "状态：已启用 · 命中 0 次");

    page()->list()->scrollToIndex(5000);
    render();
    const auto before = window()->findChildren<QWidget*>();
    const int64_t id = entries()[5001].id;
    click(QString("toggle-dictionary-entry-%1").arg(id));
    EXPECT_EQ(entries()[0].id, id);
    EXPECT_FALSE(entries()[0].enabled);
    EXPECT_EQ(window()->findChildren<QWidget*>(), before) << "no widget made or dropped";
}

// A visit reads again only what changed since the last: a dictation's hits (the program's own
// write) and another program's edit both show, in the list order they make.
TEST_F(DictionaryPageTest, AVisitShowsWhatDictationsAndOtherProgramsChanged) {
    for (const char* term : {"Alpha", "Beta", "Gamma"})
        ASSERT_TRUE(dictionary::create_entry(term, {}));
    go_to(Section::Dictionary);
    const int64_t alpha = id_of("Alpha");
    ASSERT_TRUE(dictionary::record_hits(
        {{"Alpha", "alpha", alpha, dictionary::DictionaryMatchType::Exact},
         {"Alpha", "alpha", alpha, dictionary::DictionaryMatchType::Exact}}));
    go_to(Section::Dictionary);
    EXPECT_EQ(entries()[0].term, "Alpha");
    EXPECT_TRUE(label(QString("dictionary-entry-status-%1").arg(alpha))
                    .startsWith("状态：已启用 · 命中 2 次，最近一次 "));

    dictionary_sql(
        "UPDATE dictionary_entries SET term = 'Gamma ray', updated_at_unix_ms = 9e15 WHERE term = "
        "'Gamma';");
    go_to(Section::Dictionary);
    EXPECT_EQ(entries()[0].term, "Gamma ray");
    EXPECT_EQ(label(QString("dictionary-entry-term-%1").arg(entries()[0].id)), "Gamma ray");
    EXPECT_EQ(label("dictionary-count"), "共 3 条");
}

// 禁用 moves the card to the top of the list. Further down the list the cards in view stay in
// their places and the focus stays where the user is: on the same button of the card now in
// the toggled one's place, so the next Tab goes on from there, not from the top. With the
// top in view, the toggled card shows there and keeps the focus.
TEST_F(DictionaryPageTest, TogglingKeepsTheCardsInViewAndTheFocusWhereTheUserIs) {
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(dictionary::create_entry("term" + std::to_string(i), {}));
    go_to(Section::Dictionary);
    window()->activateWindow();
    const auto all = entries();
    page()->list()->scrollToIndex(20);
    render();
    const int64_t toggled = all[22].id, above = all[21].id, below = all[23].id;
    auto* button = find<ui::Button>(QString("toggle-dictionary-entry-%1").arg(toggled).toUtf8());
    ASSERT_NE(button, nullptr);
    const int slot = top_in_list(button);
    const int above_at =
        top_in_list(find<QWidget>(QString("dictionary-entry-%1").arg(above).toUtf8()));
    button->setFocus();
    click(QString("toggle-dictionary-entry-%1").arg(toggled));

    EXPECT_EQ(entries()[0].id, toggled);
    EXPECT_EQ(top_in_list(find<QWidget>(QString("dictionary-entry-%1").arg(above).toUtf8())),
              above_at);
    EXPECT_EQ(focused(), QString("toggle-dictionary-entry-%1").arg(below));
    EXPECT_EQ(top_in_list(QApplication::focusWidget()), slot);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(focused(), QString("edit-dictionary-entry-%1").arg(below));
    EXPECT_GT(page()->list()->offset(), 0) << "the list stays where it was";

    // With the first card in view: the toggled one goes there, in view, with the focus.
    page()->list()->scrollToIndex(0);
    render();
    const int offset = page()->list()->offset();
    const int64_t third = entries()[2].id;
    auto* third_button =
        find<ui::Button>(QString("toggle-dictionary-entry-%1").arg(third).toUtf8());
    ASSERT_NE(third_button, nullptr);
    third_button->setFocus();
    click(QString("toggle-dictionary-entry-%1").arg(third));
    EXPECT_EQ(entries()[0].id, third);
    EXPECT_EQ(page()->list()->offset(), offset);
    EXPECT_EQ(focused(), QString("toggle-dictionary-entry-%1").arg(third));
    EXPECT_EQ(page()->list()->rowOf(QApplication::focusWidget()), 0);
    EXPECT_EQ(find<ui::Button>(focused().toUtf8())->text(), "启用");
}

// Deleting hands the focus to the same button of the card that takes the deleted one's
// place; saving from the form leaves the cards in view where they were.
TEST_F(DictionaryPageTest, DeletingAndSavingKeepThePlace) {
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(dictionary::create_entry("term" + std::to_string(i), {}));
    go_to(Section::Dictionary);
    window()->activateWindow();
    page()->list()->scrollToIndex(10);
    render();
    const auto all = entries();
    const int64_t gone = all[11].id, next = all[12].id;
    find<ui::Button>(QString("delete-dictionary-entry-%1").arg(gone).toUtf8())->setFocus();
    click(QString("delete-dictionary-entry-%1").arg(gone));
    EXPECT_EQ(focused(), QString("delete-dictionary-entry-%1").arg(next));

    const int64_t shown = all[13].id;
    const int at = top_in_list(find<QWidget>(QString("dictionary-entry-%1").arg(shown).toUtf8()));
    type("dictionary-term-input", "新词");
    find<ui::Button>("save-dictionary-entry")->setFocus();
    click("save-dictionary-entry");
    EXPECT_EQ(entries()[0].term, "新词");
    EXPECT_EQ(top_in_list(find<QWidget>(QString("dictionary-entry-%1").arg(shown).toUtf8())), at);
    EXPECT_EQ(focused(), "save-dictionary-entry");
}

// Another program holding the database's write lock (the sqlite3 shell in a transaction, a
// backup tool) keeps an edit waiting up to 5 s: the window goes on meanwhile, a card clicked
// twice shows each click, and what could not be written says so.
TEST_F(DictionaryPageTest, EditsWaitingForTheDatabaseNeverHoldTheWindow) {
    using namespace std::chrono;
    ASSERT_TRUE(dictionary::create_entry("GitHub", {}));
    go_to(Section::Dictionary);
    const int64_t id = id_of("GitHub");
    const QString toggle = QString("toggle-dictionary-entry-%1").arg(id);
    auto holder = db::open_app_database();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(
        holder->execute_batch("BEGIN IMMEDIATE; UPDATE dictionary_entries SET term = term;"));

    auto* button = find<ui::Button>(toggle.toUtf8());
    ASSERT_NE(button, nullptr);
    const auto started = steady_clock::now();
    QTest::mouseClick(button, Qt::LeftButton);
    render();
    EXPECT_LT(steady_clock::now() - started, milliseconds(500)) << "the click waited";
    EXPECT_TRUE(page()->edits_pending());
    // The card shows what the click asked for, and a second click asks for the other state.
    EXPECT_EQ(button->text(), "启用");
    EXPECT_EQ(label(QString("dictionary-entry-status-%1").arg(id)), "状态：已禁用 · 命中 0 次");
    QTest::mouseClick(button, Qt::LeftButton);
    render();
    EXPECT_EQ(button->text(), "禁用");

    // The lock goes before the 5 s are up: both clicks are written, in order.
    QTimer::singleShot(300, [&] { ASSERT_TRUE(holder->execute_batch("COMMIT;")); });
    settle();
    EXPECT_EQ(error(), "");
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_TRUE(entries()[0].enabled);
    EXPECT_EQ(find<ui::Button>(toggle.toUtf8())->text(), "禁用");

    // A lock held longer: the save is refused, the page says why, and the form keeps the text.
    ASSERT_TRUE(
        holder->execute_batch("BEGIN IMMEDIATE; UPDATE dictionary_entries SET term = term;"));
    type("dictionary-term-input", "ChatGPT");
    const auto saved_at = steady_clock::now();
    QTest::mouseClick(find<QWidget>("save-dictionary-entry"), Qt::LeftButton);
    render();
    EXPECT_LT(steady_clock::now() - saved_at, milliseconds(500)) << "the save waited";
    ASSERT_TRUE(wait_until([] { return !page()->edits_pending(); }));
    render();
    EXPECT_EQ(error(), "创建词典词条失败");
    EXPECT_EQ(find<ui::Input>("dictionary-term-input")->text(), "ChatGPT");
    ASSERT_TRUE(holder->execute_batch("COMMIT;"));
    EXPECT_EQ(terms(), std::vector<std::string>{"GitHub"});
}

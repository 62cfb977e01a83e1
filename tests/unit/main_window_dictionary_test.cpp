// The Dictionary section: the entry form and cards, and the preset library page with its
// ticks and imports, on a real dictionary database.
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "components/main_window/dictionary_page.h"
#include "components/main_window/page_boxes.h"
#include "components/main_window/preset_page.h"
#include "dictionary/presets.h"
#include "ui/button.h"
#include "ui/input.h"
#include "ui/switch.h"
#include "ui/text_area.h"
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
    static void click(const QString& id) {
        auto* w = find<QWidget>(id.toUtf8().constData());
        ASSERT_NE(w, nullptr) << id.toStdString();
        ASSERT_TRUE(w->isVisibleTo(window())) << id.toStdString();
        QTest::mouseClick(w, Qt::LeftButton);
        render();
        render();  // old cards go at the next turn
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
    static QScrollBar* scroll_bar() {
        return page()->findChild<QScrollArea*>("section-body")->verticalScrollBar();
    }
    static QString label(const QString& id) {
        auto* l = find<QLabel>(id.toUtf8().constData());
        return l ? l->text() : "<missing>";
    }
    static QString error() {
        auto* box = find<ErrorBox>(page()->showing_preset_page() ? "dictionary-preset-error"
                                                                  : "dictionary-error");
        return box->isVisibleTo(window()) ? box->message() : QString();
    }
    static int64_t id_of(const std::string& term) {
        for (const auto& e : page()->entries())
            if (e.term == term) return e.id;
        return -1;
    }
    static std::vector<std::string> terms() {
        std::vector<std::string> out;
        auto listed = dictionary::list_entries();
        EXPECT_TRUE(listed);
        if (listed)
            for (const auto& e : *listed) out.push_back(e.term);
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
    EXPECT_EQ(page()->entries()[0].aliases, (std::vector<std::string>{"git hub"}));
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
    EXPECT_EQ(page()->entries()[0].aliases, (std::vector<std::string>{"chat gpt", "查特鸡皮提"}));
    EXPECT_EQ(page()->editing_id(), std::nullopt);

    // Disabling moves the card to the top and relabels its button.
    click(QString("toggle-dictionary-entry-%1").arg(id));
    EXPECT_EQ(terms().front(), "GitHub");
    EXPECT_EQ(find<ui::Button>(QString("toggle-dictionary-entry-%1").arg(id).toUtf8())->text(), "启用");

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
        EXPECT_EQ(find<ui::Button>(("dictionary-preset-import-" + key).toUtf8())->text(), "导入已选 7 项");
        EXPECT_FALSE(find<QWidget>(("dictionary-preset-checkbox-" + key + ":" ).toUtf8()));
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
    page()->preset_page()->import_dictionary_preset_library(
        "coding");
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
    EXPECT_EQ(notifications(), (std::vector<std::string>{"预设库没有导入新词条，重复或冲突项已跳过"}));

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

// A word without spaces wraps inside the card: the page never grows past the window, and
// every card keeps its buttons on screen, so the entry can still be deleted.
TEST_F(DictionaryPageTest, LongWordsWrapInsideTheirCardsAndTheButtonsStayInTheWindow) {
    const std::string url = "https://example.com/" + std::string(120, 'q') + "/index.html";
    ASSERT_TRUE(dictionary::create_entry(std::string(200, 'a'), {}));
    ASSERT_TRUE(dictionary::create_entry("Supercalifragilisticexpialidociousnessmanship", {url}));
    ASSERT_TRUE(dictionary::create_entry("短词", {"别名"}));
    go_to(Section::Dictionary);
    ASSERT_EQ(page()->entries().size(), 3u);
    const QRect inside = window()->rect();
    // The scroll area of the entries' column (the preset page has one of its own).
    QScrollArea* area = nullptr;
    for (QWidget* w = find<QWidget>(QString("delete-dictionary-entry-%1").arg(page()->entries().front().id).toUtf8());
         w && !area; w = w->parentWidget())
        area = qobject_cast<QScrollArea*>(w);
    ASSERT_NE(area, nullptr);
    EXPECT_LE(area->widget()->width(), area->viewport()->width());
    for (const auto& e : page()->entries()) {
        for (const char* name : {"toggle-dictionary-entry-", "edit-dictionary-entry-", "delete-dictionary-entry-"}) {
            auto* b = find<ui::Button>((name + std::to_string(e.id)).c_str());
            ASSERT_NE(b, nullptr);
            // A card below the fold is reached by scrolling down, never sideways.
            area->ensureWidgetVisible(b);
            const QRect r(b->mapTo(window(), QPoint(0, 0)), b->size());
            EXPECT_TRUE(inside.contains(r)) << name << e.term.size();
        }
        auto* term = find<QWidget>(("dictionary-entry-term-" + std::to_string(e.id)).c_str());
        ASSERT_NE(term, nullptr);
        EXPECT_LT(term->mapTo(window(), QPoint(term->width(), 0)).x(), inside.width());
    }
    const int64_t long_id = page()->entries().back().id;
    click(QString("delete-dictionary-entry-%1").arg(long_id));
    EXPECT_EQ(page()->entries().size(), 2u);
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
    EXPECT_EQ(page()->entries()[0].aliases, aliases);
    EXPECT_EQ(field->text(), "");
}

// Toggling, saving and deleting rebuild the cards; the list stays where the user was and the
// focus stays on the button they used (or on the same button of the card that took the place
// of a deleted one).
TEST_F(DictionaryPageTest, RebuildingTheCardsKeepsThePlaceAndTheFocus) {
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(dictionary::create_entry("term" + std::to_string(i), {}));
    go_to(Section::Dictionary);
    window()->activateWindow();
    ASSERT_GT(scroll_bar()->maximum(), 200);
    const auto entries = page()->entries();
    const int64_t middle = entries[7].id;
    const int64_t below = entries[8].id;

    const auto use = [&](const QString& id) {
        scroll_bar()->setValue(scroll_bar()->maximum() / 2);
        const int at = scroll_bar()->value();
        if (auto* b = find<ui::Button>(id.toUtf8().constData())) b->setFocus();
        click(id);
        return at;
    };
    const auto focused = [] {
        QWidget* f = QApplication::focusWidget();
        return f ? f->objectName() : QString();
    };
    struct Case {
        QString used;
        QString focus_after;
    } cases[] = {
        {QString("toggle-dictionary-entry-%1").arg(middle), QString("toggle-dictionary-entry-%1").arg(middle)},
        {QString("delete-dictionary-entry-%1").arg(below), QString("delete-dictionary-entry-%1").arg(entries[9].id)},
    };
    for (const Case& c : cases) {
        const int at = use(c.used);
        EXPECT_EQ(scroll_bar()->value(), at) << c.used.toStdString();
        EXPECT_EQ(focused(), c.focus_after) << c.used.toStdString();
    }

    // Saving a new entry from the form leaves the list where it was too.
    type("dictionary-term-input", "新词");
    scroll_bar()->setValue(scroll_bar()->maximum() / 2);
    const int at = scroll_bar()->value();
    find<ui::Button>("save-dictionary-entry")->setFocus();
    click("save-dictionary-entry");
    EXPECT_EQ(scroll_bar()->value(), at);
    EXPECT_EQ(focused(), "save-dictionary-entry");
}

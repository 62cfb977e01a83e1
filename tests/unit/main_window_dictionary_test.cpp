// The Dictionary section: the entry form and cards, and the preset library page with its
// ticks and imports, on a real dictionary database.
#include <QTest>

#include "components/main_window/dictionary_page.h"
#include "components/main_window/page_boxes.h"
#include "components/main_window/preset_page.h"
#include "dictionary/presets.h"
#include "ui/button.h"
#include "ui/input.h"
#include "ui/switch.h"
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
        find<ui::Input>(id)->setText(text);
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
    EXPECT_EQ(find<ui::Input>("dictionary-aliases-input")->text(), "git hub");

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
    EXPECT_EQ(find<ui::Input>("dictionary-aliases-input")->text(), "chat gpt\n查特鸡皮提");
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

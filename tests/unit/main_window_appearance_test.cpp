// The appearance page over a theme folder of the test's own.
#include <QTest>

#include "components/main_window/appearance_page.h"
#include "dictionary/dictionary.h"
#include "history/history.h"
#include "recorder/wav.h"
#include "ui/select.h"
#include "ui/switch.h"
#include "unit/main_window_test_util.h"

using namespace sonvik;
using namespace sonvik::test;
using components::main_window::AppearancePage;
using components::main_window::SettingsSection;
namespace fs = std::filesystem;

namespace {

// Builds one theme's JSON with no colours of its own: theme("Paper", "light") gives
// {"name":"Paper","mode":"light","colors":{}}. The arguments are pasted in unescaped, so they must
// hold no quote or backslash.
std::string theme(const std::string& name, const char* mode) {
    return R"({"name":")" + name + R"(","mode":")" + mode + R"(","colors":{}})";
}

// SetUp loads the themes before any window exists; a test then calls open_page(), which fills
// `select` and `mode`. Both are null until then, and they dangle once the window is deleted, until
// open_page() finds them again.
class AppearanceTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        const fs::path dir = home() / "themes";
        fs::create_directories(dir);
        fs::copy_file(fs::path(SONVIK_SOURCE_DIR) / "themes/sonvik.json", dir / "sonvik.json",
                      fs::copy_options::overwrite_existing);
        // Six themes that fold into four families: Ocean and aurora have both modes, Paper only a
        // light one, Night only a dark one. The light aurora has an extra word in its name, so
        // swapping "Dark" for "Light" would not find it.
        write_file(dir / "more.json",
                   R"({"name":"More","themes":[)" + theme("Ocean Light", "light") + "," +
                       theme("Ocean Dark", "dark") + "," + theme("aurora Local Light", "light") +
                       "," + theme("aurora Dark", "dark") + "," + theme("Paper", "light") + "," +
                       theme("Night", "dark") + "]}");
        // The registry is shared by the whole process, so each test points it at its own folder
        // and loads that before a theme is applied by name.
        ui::ThemeRegistry::global().watch_dir(dir, {});
        ui::ThemeRegistry::global().reload_now();
        apply_theme("Sonvik Light");
    }
    void open_page() {
        open();
        go_to(SettingsSection::Appearance);
        select = find<ui::Select>("theme-select");
        mode = find<ui::Switch>("toggle-theme-mode");
        ASSERT_TRUE(select && mode);
    }
    AppearancePage* page() {
        return static_cast<AppearancePage*>(view()->page(SettingsSection::Appearance));
    }
    // Emits the select's signal with the index of the family's label instead of opening the list,
    // then renders so that the widgets show the result. FAIL is reached only when no label
    // matches.
    void choose(const char* family) {
        for (size_t i = 0; i < select->items().size(); ++i)
            if (select->items()[i].label == family) {
                emit select->activated(int(i));
                render();
                return;
            }
        FAIL() << family;
    }
    // The theme in use and the one in the settings file are read apart, because a failed save
    // leaves them different.
    static std::string active() { return ui::GlobalTheme::global().active().name; }
    static std::string saved() { return settings::load().appearance.theme_name.value_or(""); }

    ui::Select* select = nullptr;
    ui::Switch* mode = nullptr;
};

}  // namespace

TEST_F(AppearanceTest, FamiliesOurOwnFirstAndTheDarkSwitchMovesWithinTheFamily) {
    open_page();
    std::vector<std::string> labels;
    for (const auto& item : select->items())
        labels.push_back(item.label.toStdString());
    // After our own family the order ignores case: by bytes, "aurora" would come after "Paper".
    EXPECT_EQ(labels, (std::vector<std::string>{"Sonvik", "aurora", "Night", "Ocean", "Paper"}));
    EXPECT_EQ(select->selected(), 0);
    EXPECT_FALSE(mode->isOn());
    EXPECT_TRUE(mode->isEnabled());

    QTest::mouseClick(mode, Qt::LeftButton);
    render();
    EXPECT_EQ(active(), "Sonvik Dark");
    EXPECT_EQ(saved(), "Sonvik Dark");
    EXPECT_TRUE(mode->isOn());

    choose("aurora");  // dark mode stays on
    EXPECT_EQ(active(), "aurora Dark");
    EXPECT_EQ(select->selected(), 1);
    QTest::mouseClick(mode, Qt::LeftButton);
    render();
    EXPECT_EQ(saved(), "aurora Local Light");
    EXPECT_FALSE(mode->isOn());
}

TEST_F(AppearanceTest, AOneThemeFamilyDisablesTheSwitchAndTheActiveFamilyChangesNothing) {
    open_page();
    choose("Paper");
    EXPECT_EQ(saved(), "Paper");
    EXPECT_FALSE(mode->isEnabled());
    EXPECT_EQ(mode->label(), "Light only");
    choose("Night");  // a family without a light theme gives its dark one
    EXPECT_EQ(active(), "Night");
    EXPECT_EQ(mode->label(), "Dark only");

    // The file's text is compared, so choosing the family already active must leave every setting
    // as it was.
    const std::string before = read_file(config_file());
    choose("Night");
    EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(AppearanceTest, TheKitsOwnThemesAreNotOfferedAndLeaveNothingSelected) {
    apply_theme("Base Dark");
    open_page();
    for (const auto& item : select->items())
        EXPECT_FALSE(item.label.startsWith("Base"));
    // The active theme belongs to none of the listed families, so there is no index to show.
    EXPECT_EQ(select->selected(), std::nullopt);
    EXPECT_TRUE(mode->isEnabled());
    EXPECT_TRUE(mode->label().isEmpty());
}

TEST_F(AppearanceTest, AThemeChangedElsewhereIsPickedUpAtTheNextRender) {
    open_page();
    apply_theme("Ocean Dark");  // as the theme folder's reload does
    render();
    // Ocean is at 3, after Sonvik 0, aurora 1 and Night 2.
    EXPECT_EQ(select->selected(), 3);
    EXPECT_TRUE(mode->isOn());
    EXPECT_EQ(page()->theme_name(), "Ocean Dark");
}

TEST_F(AppearanceTest, AMissingThemeOrAFailedSaveIsShown) {
    open_page();
    // Called on the page directly, since the select lists only families that exist.
    page()->apply_theme_choice("Gone Light");
    render();
    EXPECT_EQ(notifications(), std::vector<std::string>{"应用主题失败：Gone Light"});
    EXPECT_EQ(active(), "Sonvik Light");

    break_settings_file();
    choose("Ocean");
    EXPECT_EQ(active(), "Ocean Light");  // applied for this run all the same
    // The message about "Gone Light" is no longer in the list, so index 0 is the failed save.
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_TRUE(notifications()[0].starts_with("保存主题设置失败：")) << notifications()[0];
}

TEST_F(AppearanceTest, OnlyTheKitsThemesGiveAnEmptySelect) {
    // Moving the registry to another folder drops the themes SetUp loaded, and only the kit's own
    // remain.
    ui::ThemeRegistry::global().watch_dir(home() / "empty", {});
    ui::ThemeRegistry::global().reload_now();
    apply_theme("Base Light");
    open_page();
    EXPECT_TRUE(select->items().empty());
    EXPECT_EQ(select->selected(), std::nullopt);
}

// A theme chosen while the window is open reaches every text of every page, the history cards
// built before the switch included: each one has the colour a window opened in that theme
// gives it.
TEST_F(AppearanceTest, EveryTextTakesTheColourOfAThemeChosenWhileTheWindowIsOpen) {
    // A record and a dictionary entry give those pages rows with labels to compare.
    history::ensure_db_exists();
    dictionary::ensure_db_exists();
    const fs::path audio = home() / "take.wav";
    ASSERT_TRUE(recorder::write_wav_16k_mono(audio, std::vector<float>(1600, 0.1f)));
    ASSERT_TRUE(history::insert_record({audio, "原始文本", "润色文本", 1700000000000, 120, 45}));
    ASSERT_TRUE(dictionary::create_entry("GitHub", {"git hub"}));

    using Section = SettingsSection;
    // Goes through the sections so that each page has been shown, and ends on Appearance, where
    // the switch can be clicked and where both windows are when their colours are read.
    const auto visit_every_section = [] {
        for (int i = 0; i < components::main_window::SECTION_COUNT; ++i)
            go_to(Section(i));
        go_to(Section::Appearance);
    };
    // Every label's colour, in the order the window holds them, named for the message.
    const auto colours = [] {
        // Name, text and colour are compared as one pair, so labels in a different order fail too.
        std::vector<std::pair<std::string, QRgb>> out;
        for (QLabel* label : window()->findChildren<QLabel*>())
            out.emplace_back(label->objectName().toStdString() + " \"" +
                                 label->text().left(12).toStdString() + "\"",
                             label->palette().color(QPalette::WindowText).rgba());
        return out;
    };
    // The first round starts light and clicks to dark, the second starts dark and clicks to light.
    for (bool to_dark : {true, false}) {
        apply_theme(to_dark ? "Sonvik Light" : "Sonvik Dark");
        // Saved as well as applied, so that the two agree when the window opens.
        ASSERT_TRUE(settings::set_theme_name(to_dark ? "Sonvik Light" : "Sonvik Dark"));
        open_page();
        visit_every_section();
        QTest::mouseClick(mode, Qt::LeftButton);
        render();
        ASSERT_EQ(active(), to_dark ? "Sonvik Dark" : "Sonvik Light");
        visit_every_section();
        const auto switched = colours();

        // The theme stays active without the window, so the next one is built in it from the start
        // and serves as the reference.
        delete window();
        open_page();
        visit_every_section();
        const auto fresh = colours();
        // Must stop the test here: the loop below indexes `switched` by the length of `fresh`.
        ASSERT_EQ(switched.size(), fresh.size());
        for (size_t i = 0; i < fresh.size(); ++i)
            EXPECT_EQ(switched[i], fresh[i])
                << (to_dark ? "to dark: " : "to light: ") << fresh[i].first << " has #" << std::hex
                << switched[i].second << " after the switch, #" << fresh[i].second << " fresh";
        delete window();
    }
}

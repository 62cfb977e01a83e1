// The theme-set format, the registry over a real folder, and applying themes by name.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <QApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QTest>

#include "settings/settings.h"
#include "support/override.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "themes/themes.h"
#include "ui/theme.h"
#include "ui/tokens.h"

namespace sonvik {
namespace {

namespace fs = std::filesystem;
using ui::ThemeMode;

// Text form for comparisons: upper-case digits, with the alpha byte left out when it is FF, so an
// opaque colour has six digits.
std::string hex(const QColor& color) {
    return ui::format_color(color);
}

// Three digits are doubled one by one ("#1a2" gives 11, AA, 22), six are opaque, eight end in
// alpha. Other lengths, a missing "#" and surrounding spaces are refused, not repaired.
TEST(ThemeColor, ParsesTheThreeFormsWithAlphaLast) {
    struct Case {
        const char* text;
        std::optional<std::string> parsed;
    };
    const Case cases[] = {
        {"#FFF", "#FFFFFF"},
        {"#1a2", "#11AA22"},
        {"#EA580C", "#EA580C"},
        {"#12345680", "#12345680"},
        {"#000000FF", "#000000"},
        {"#FFFFFF00", "#FFFFFF00"},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"EA580C", std::nullopt},
        {"#EA580", std::nullopt},
        {"#EA580C0", std::nullopt},
        {"#GG0000", std::nullopt},
        {"#EA580C80FF", std::nullopt},
        {"rgb(1,2,3)", std::nullopt},
        {" #FFFFFF", std::nullopt},
    };
    for (const auto& c : cases) {
        auto color = ui::parse_color(c.text);
        // Once both sides agree on having a value, a parsed colour guarantees that c.parsed can be
        // dereferenced below.
        ASSERT_EQ(color.has_value(), c.parsed.has_value()) << c.text;
        if (color) {
            EXPECT_EQ(hex(*color), *c.parsed) << c.text;
        }
    }
    // The alpha byte is the last one, not the first as QColor reads "#AARRGGBB".
    auto color = *ui::parse_color("#11223344");
    // Read in Qt's order the same text would give red 0x22 and alpha 0x11.
    EXPECT_EQ(color.red(), 0x11);
    EXPECT_EQ(color.alpha(), 0x44);
}

TEST(ThemeSet, BadColoursAndMissingTokensFallBackToTheBuiltInOfTheSameMode) {
    // The dark theme mixes good values, a text that is no colour and a number where a colour
    // belongs; the light one leaves out its mode and all tokens but one.
    auto set = ui::parse_theme_set(R"({"name":"T","themes":[
        {"name":"T Dark","mode":"dark","radius":10,"font.family":"X Sans",
         "colors":{"background":"#101010","foreground":"not a colour","primary":"#FF000080",
                   "border":12}},
        {"name":"T Light","colors":{"accent.background":"#EA580C"}}]})");
    ASSERT_TRUE(set) << set.error().top();
    ASSERT_EQ(set->themes.size(), 2u);
    const auto& dark = set->themes[0];
    EXPECT_EQ(dark.mode, ThemeMode::Dark);
    EXPECT_EQ(dark.radius, 10);
    EXPECT_EQ(dark.font_family, "X Sans");
    EXPECT_EQ(hex(dark.colors.at("background")), "#101010");
    // The short key "primary" in the file fills the token "primary.background".
    EXPECT_EQ(hex(dark.colors.at("primary.background")), "#FF000080");
    EXPECT_EQ(dark.colors.at("foreground"), ui::base_dark().colors.at("foreground"));
    EXPECT_EQ(dark.colors.at("border"), ui::base_dark().colors.at("border"));
    EXPECT_EQ(dark.colors.at("ring"), ui::base_dark().colors.at("ring"));
    // One warning each for "foreground" and "border", whose values are unusable. A token that is
    // simply absent, such as "ring", is filled in without a warning.
    EXPECT_EQ(set->warnings.size(), 2u);

    const auto& light = set->themes[1];
    // A theme that names no mode is light, and that also picks the built-in its gaps are filled
    // from.
    EXPECT_EQ(light.mode, ThemeMode::Light);
    // One colour was given, yet the map is as large as the built-in's, so at() finds each token
    // the built-in has.
    EXPECT_EQ(light.colors.size(), ui::base_light().colors.size());
    EXPECT_EQ(light.colors.at("background"), ui::base_light().colors.at("background"));
    EXPECT_FALSE(light.is_default);
}

TEST(ThemeSet, TextsThatAreNoThemeSetAreErrors) {
    // The last two are valid JSON: one has no "themes", the other has an object where the list
    // should be.
    for (const char* text : {"", "{", "not json", "[]", R"({"name":"x"})", R"({"themes":{}})"})
        EXPECT_FALSE(ui::parse_theme_set(text)) << text;
    // Problems inside one entry do not fail the set. The entry without a name and the one with an
    // empty name are dropped, while the unknown mode "sepia" is read as light; each of the three
    // leaves a warning.
    auto set = ui::parse_theme_set(
        R"({"themes":[{"mode":"dark"},{"name":""},{"name":"ok","mode":"sepia"}]})");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->themes.size(), 1u);
    EXPECT_EQ(set->themes[0].mode, ThemeMode::Light);
    EXPECT_EQ(set->warnings.size(), 3u);
}

TEST(ThemeSet, TheShippedSetHoldsTheDefaultThemeAndItsDarkTwinCompletely) {
    std::ifstream in(fs::path(SONVIK_SOURCE_DIR) / "themes" / "sonvik.json");
    // Reads the whole file. If it cannot be opened the text is empty, which the parser refuses, so
    // the next assertion catches that too.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto set = ui::parse_theme_set(text);
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->warnings.empty());
    ASSERT_EQ(set->themes.size(), 2u);
    EXPECT_EQ(set->themes[0].name, themes::DEFAULT_THEME_NAME);
    EXPECT_EQ(set->themes[1].name, "Sonvik Dark");
    EXPECT_EQ(set->themes[1].mode, ThemeMode::Dark);
    // Recording prompts use the accent as a text colour: it must stand out from the background.
    for (const auto& theme : set->themes) {
        const QColor accent = theme.colors.at("accent.background");
        // HSV saturation is (max - min) / max of the channels: 0 for any grey, and for #EA580C
        // (234 - 12) / 234, about 0.95.
        EXPECT_GT(accent.hsvSaturationF(), 0.6) << theme.name;
    }
}

// A registry over a folder of this test's home.
class ThemeRegistryTest : public testing::Test {
protected:
    // The registry is one object for the whole process, so it is emptied before and after each
    // test. The callbacks handed to it capture this fixture and must not be called once the
    // fixture is gone.
    void SetUp() override {
        ui::ThemeRegistry::global().reset();
        dir = test::home() / "themes";
        fs::create_directories(dir);
    }
    void TearDown() override { ui::ThemeRegistry::global().reset(); }
    void write(const std::string& file, const std::string& text) {
        // Like an editor: a new file renamed over the old one.
        test::write_file(dir / (file + ".tmp"), text);
        // The rename puts the complete text in place in one step, so a reload cannot read half a
        // file. Until then the name ends in .tmp, not .json.
        fs::rename(dir / (file + ".tmp"), dir / file);
    }
    // Names no mode, so the theme is light. The arguments go into the JSON unescaped and must not
    // contain quotes or backslashes.
    static std::string one_theme(const std::string& name, const std::string& background) {
        return R"({"name":"S","themes":[{"name":")" + name + R"(","colors":{"background":")" +
               background + R"("}}]})";
    }
    fs::path dir;
    // Counts finished loads in the tests that pass a callback to watch_dir.
    int loads = 0;
    test::Override<std::chrono::milliseconds> debounce{ui::TIMING.theme_reload_debounce,
                                                       std::chrono::milliseconds(20)};
};

TEST_F(ThemeRegistryTest, LoadsEveryThemeSetOnceTheLoopRunsAndSkipsFilesThatAreNotJson) {
    write("b.json", one_theme("Zeta", "#000001"));
    write("a.json", one_theme("Alpha", "#000002"));
    write("broken.json", "{ not json");
    write("notes.txt", one_theme("Ignored", "#000003"));
    auto& registry = ui::ThemeRegistry::global();
    registry.watch_dir(dir, [this] { ++loads; });
    EXPECT_FALSE(registry.loaded());  // the first load waits for the event loop
    // One callback for the whole folder, not one per file. Waiting is what lets the event loop
    // run.
    ASSERT_TRUE(test::wait_until([&] { return loads == 1; }));

    std::vector<std::string> names;
    for (const auto* theme : registry.themes())
        names.push_back(theme->name);
    // Sorted by theme name with the built-ins among them, whatever order the files were written
    // in. The broken file adds nothing and does not hold up the others.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Base Dark", "Base Light", "Zeta"}));
    EXPECT_TRUE(registry.find("Base Light")->is_default);
    EXPECT_EQ(hex(registry.find("Alpha")->colors.at("background")), "#000002");
    EXPECT_EQ(registry.find("Ignored"), nullptr);
    // Lookup respects case and gives null for an unknown name.
    EXPECT_EQ(registry.find("alpha"), nullptr);
}

TEST_F(ThemeRegistryTest, ANameInTwoFilesIsTakenFromTheFirstFileByName) {
    write("1.json", one_theme("Same", "#000001"));
    write("2.json", one_theme("Same", "#000002"));
    ui::ThemeRegistry::global().watch_dir(dir, {});
    // Loads on the spot, so neither the event loop nor a callback is needed; the one passed above
    // is empty.
    ui::ThemeRegistry::global().reload_now();
    EXPECT_EQ(hex(ui::ThemeRegistry::global().find("Same")->colors.at("background")), "#000001");
}

TEST_F(ThemeRegistryTest, WatchesTheFolderAndItsFilesAcrossEditorSaves) {
    write("a.json", one_theme("Alpha", "#000001"));
    auto& registry = ui::ThemeRegistry::global();
    registry.watch_dir(dir, [this] { ++loads; });
    ASSERT_TRUE(test::wait_until([&] { return loads == 1; }));

    // Edited twice in a row (each save replaces the file), then a new file appears.
    for (const char* background : {"#000002", "#000003"}) {
        // Waits for more loads than before, not for an exact number, since one save may be noticed
        // more than once. The second round matters most: the first save put a new file under the
        // old name, and a watch on the old file alone would miss the next edit.
        const int before = loads;
        write("a.json", one_theme("Alpha", background));
        ASSERT_TRUE(test::wait_until([&] { return loads > before; })) << background;
        // A load counted above need not contain the new text yet, so the colour is awaited as
        // well.
        ASSERT_TRUE(test::wait_until(
            [&] { return hex(registry.find("Alpha")->colors.at("background")) == background; }));
    }
    // No existing file changes here; only the watch on the folder can notice it.
    write("b.json", one_theme("Beta", "#000004"));
    ASSERT_TRUE(test::wait_until([&] { return registry.find("Beta") != nullptr; }));
    // A file that turns bad drops its themes; the others stay.
    write("a.json", "][");
    ASSERT_TRUE(test::wait_until([&] { return registry.find("Alpha") == nullptr; }));
    EXPECT_NE(registry.find("Beta"), nullptr);
}

// The application side: names, the on-load step and applying by name.
class AppThemeTest : public ThemeRegistryTest {
protected:
    void SetUp() override {
        // The base class creates the folder that the copy below goes into.
        ThemeRegistryTest::SetUp();
        fs::copy_file(fs::path(SONVIK_SOURCE_DIR) / "themes" / "sonvik.json", dir / "sonvik.json");
        ui::ThemeRegistry::global().watch_dir(dir, {});
        ui::ThemeRegistry::global().reload_now();
        // Starts each test from a theme that is neither of the two shipped ones, so a later switch
        // to one of them is visible.
        ui::GlobalTheme::global().apply(ui::base_dark());
    }
    // Name of the theme in use, the quickest way to see which one was applied.
    static std::string active() { return ui::GlobalTheme::global().active().name; }
};

// Outer spaces are ignored only while looking for an old name: " \tDefault Local Dark  " becomes
// "Base Dark", but " Sonvik Light " comes back with its spaces. Case and inner spaces have to
// match exactly.
TEST_F(AppThemeTest, OldNamesOfTheBuiltInsMapToTodaysAndOthersStayAsTheyAre) {
    const std::pair<const char*, const char*> cases[] = {
        {"Default Light", "Base Light"},
        {"Default Local Light", "Base Light"},
        {"Default Dark", "Base Dark"},
        {" \tDefault Local Dark  ", "Base Dark"},
        {"default dark", "default dark"},
        {"Default  Dark", "Default  Dark"},
        {"Default Local Darker", "Default Local Darker"},
        {" Sonvik Light ", " Sonvik Light "},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(themes::normalize_theme_name(in), out) << in;
}

TEST_F(AppThemeTest, AppliesByNameExactlyAndRepaintsWithTheTheme) {
    QSignalSpy changed(&ui::GlobalTheme::global(), &ui::GlobalTheme::changed);
    EXPECT_TRUE(themes::apply_theme_by_name("Sonvik Light"));
    EXPECT_EQ(active(), "Sonvik Light");
    EXPECT_EQ(ui::GlobalTheme::global().mode(), ThemeMode::Light);
    EXPECT_EQ(hex(ui::c("accent.background")), "#EA580C");
    // Plain Qt widgets draw from the application palette, so it has to follow the tokens.
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), ui::c("background"));
    EXPECT_EQ(changed.count(), 1);

    // An old name works here too, because it is mapped to today's before the lookup.
    EXPECT_TRUE(themes::apply_theme_by_name("Default Dark"));
    EXPECT_EQ(active(), "Base Dark");
    EXPECT_FALSE(themes::apply_theme_by_name("sonvik light"));
    EXPECT_FALSE(themes::apply_theme_by_name("Nowhere"));
    EXPECT_EQ(active(), "Base Dark");
    // Two successful calls, two signals: the failed ones neither change the theme nor announce a
    // change.
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(AppThemeTest, StartUpRewritesAnOldNameAndAppliesIt) {
    // Saved in its old form; start-up has to update the setting as well as apply the theme.
    ASSERT_TRUE(settings::set_theme_name("Default Local Dark"));
    themes::apply_saved_theme();
    EXPECT_EQ(settings::get_theme_name(), "Base Dark");
    EXPECT_EQ(active(), "Base Dark");
}

TEST_F(AppThemeTest, StartUpFallsBackToTheDefaultWithoutRewritingTheName) {
    struct Case {
        const char* saved;
        const char* after;
    };
    // Neither name is found, the first because of its spaces. The default is shown in their place,
    // but the saved text stays, so the user's choice is not lost when its theme is missing.
    for (const Case& c : {Case{" Sonvik Light ", " Sonvik Light "}, Case{"Gone", "Gone"}}) {
        // Without this the second round would begin with the default already active and prove
        // nothing.
        ui::GlobalTheme::global().apply(ui::base_dark());
        ASSERT_TRUE(settings::set_theme_name(c.saved));
        themes::apply_saved_theme();
        EXPECT_EQ(settings::get_theme_name(), c.after);
        EXPECT_EQ(active(), "Sonvik Light") << c.saved;
    }
    // Nothing saved: the default.
    ui::GlobalTheme::global().apply(ui::base_dark());
    ASSERT_TRUE(settings::set_theme_name(""));
    themes::apply_saved_theme();
    EXPECT_EQ(active(), "Sonvik Light");
}

TEST_F(AppThemeTest, WithoutTheDefaultThemeTheCurrentOneStays) {
    // Takes the shipped set out of the registry, so both the saved name and the default are
    // missing. The dark built-in from SetUp must then stay active.
    ui::ThemeRegistry::global().reset();
    ASSERT_TRUE(settings::set_theme_name("Gone"));
    themes::apply_saved_theme();
    EXPECT_EQ(active(), "Base Dark");
}

TEST_F(AppThemeTest, LoadThemeReadsTheThemeFolderAndFollowsEdits) {
    // Drops what SetUp loaded, so the theme can only come from the folder load_theme reads.
    ui::ThemeRegistry::global().reset();
    // Saved before loading, since the name is looked up when the load has finished.
    ASSERT_TRUE(settings::set_theme_name("Sonvik Dark"));
    themes::load_theme(dir);
    ASSERT_TRUE(test::wait_until([] { return active() == "Sonvik Dark"; }));

    std::ifstream in(dir / "sonvik.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string dark_background = "\"background\": \"#171717\"";
    const auto at = text.find(dark_background);
    // Guards the replace below, which throws on npos, and fails clearly if the shipped file no
    // longer holds this exact text.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, dark_background.size(), "\"background\": \"#203040\"");
    write("sonvik.json", text);
    // Nothing applies the theme by hand here: a reload has to bring the new colours into the
    // active theme by itself, although its name is unchanged.
    EXPECT_TRUE(test::wait_until([] { return hex(ui::c("background")) == "#203040"; }));
}

}  // namespace
}  // namespace sonvik

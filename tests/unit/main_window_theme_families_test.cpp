// How loaded themes become the appearance page's families.
#include <gtest/gtest.h>

#include "components/main_window/theme_families.h"

using namespace sonvik::components::main_window;

namespace {

// Keeps just the labels, in the order given, so a single comparison covers both which families
// exist and how they are sorted.
std::vector<std::string> labels(const std::vector<ThemeFamilyOption>& families) {
    std::vector<std::string> out;
    for (const auto& f : families)
        out.push_back(f.label);
    return out;
}

}  // namespace

TEST(ThemeFamilyLabel, DropsOneModeSuffixAndALocalBeforeIt) {
    // "Ocean Light Dark" loses " Dark" and the " Light" that is left stays. In "Ocean Local Light
    // Dark" the rest ends in " Light", so the " Local" before that is not at the end and stays
    // too.
    const std::pair<const char*, const char*> cases[] = {
        {"Sonvik Light", "Sonvik"},
        {"Sonvik Dark", "Sonvik"},
        {"Ocean Local Dark", "Ocean"},
        {"Ocean Local", "Ocean"},
        {"Ocean Light Dark", "Ocean Light"},  // only one mode suffix goes
        {"Ocean Local Light Dark", "Ocean Local Light"},
        {"Ocean light", "Ocean light"},  // exact case only
        {"Light", "Light"},              // no leading space
        {"Mono", "Mono"},
        {"", ""},
    };
    for (auto [name, label] : cases)
        EXPECT_EQ(theme_family_label(name), label) << name;
}

TEST(ThemeFamilies, OurFamilyFirstThenLowerCasedLabelsWithoutTheKitDefaults) {
    auto families = theme_families({
        {"Base Dark", true, true},
        {"Base Light", false, true},
        {"Ocean Dark", true, false},
        {"Ocean Light", false, false},
        {"Sonvik Dark", true, false},
        {"Sonvik Light", false, false},
        {"aurora Dark", true, false},
        {"aurora Light", false, false},
        {"Émeraude Light", false, false},
        {"Ember Local Light", false, false},
    });
    // "aurora" comes before "Ember" only because case is ignored: in plain byte order a capital E
    // sorts ahead of a small a. "Émeraude" comes last, its first UTF-8 byte being above the ASCII
    // letters.
    EXPECT_EQ(labels(families),
              (std::vector<std::string>{"Sonvik", "aurora", "Ember", "Ocean", "Émeraude"}));
    EXPECT_EQ(families[0], (ThemeFamilyOption{"Sonvik", "Sonvik Light", "Sonvik Dark"}));
    // A family with a theme for one mode only is still listed, with the other mode left empty.
    EXPECT_EQ(families[2], (ThemeFamilyOption{"Ember", "Ember Local Light", std::nullopt}));
}

TEST(ThemeFamilies, LaterThemeOfTheSameFamilyAndModeWinsAndOnlyDefaultsGiveNone) {
    // Both names reduce to the label "Ocean" and both are light, so they compete for one slot and
    // the second takes it.
    auto families =
        theme_families({{"Ocean Light", false, false}, {"Ocean Local Light", false, false}});
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(families[0].light_theme, "Ocean Local Light");
    EXPECT_TRUE(theme_families({{"Base Light", false, true}, {"Base Dark", true, true}}).empty());
}

TEST(ThemeFamilies, ModeFallsBackToTheOtherThemeOfTheFamily) {
    ThemeFamilyOption both{"S", "S Light", "S Dark"}, light{"L", "L", std::nullopt},
        dark{"D", std::nullopt, "D"}, none{"N", std::nullopt, std::nullopt};
    EXPECT_EQ(both.theme_name_for_mode(true), "S Dark");
    EXPECT_EQ(both.theme_name_for_mode(false), "S Light");
    // The mode asked for is only a preference: a light-only family answers its light theme for
    // dark mode, and the reverse. Nothing comes back only when both slots are empty.
    EXPECT_EQ(light.theme_name_for_mode(true), "L");
    EXPECT_EQ(dark.theme_name_for_mode(false), "D");
    EXPECT_EQ(none.theme_name_for_mode(true), std::nullopt);
}

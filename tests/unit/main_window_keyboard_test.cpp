// The settings window driven from the keyboard alone: the sidebar as one stop of the Tab
// chain with the arrows between its entries, the window-wide keys for the next and the
// previous section, and every control of every section within reach of Tab.
#include <functional>
#include <set>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "components/main_window/dictionary_page.h"
#include "dictionary/dictionary.h"
#include "history/history.h"
#include "recorder/wav.h"
#include "ui/switch.h"
#include "unit/main_window_test_util.h"

using namespace sonvik;
using namespace sonvik::test;
using components::main_window::SECTION_COUNT;
using components::main_window::section_name;
using components::main_window::SettingsSection;

namespace {

class KeyboardTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        open();
        ASSERT_TRUE(wait_until([] { return window()->isActiveWindow(); }));
    }
    static QWidget* focused() { return QApplication::focusWidget(); }
    static QString focused_name() { return focused() ? focused()->objectName() : "<none>"; }
    static void key(int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = focused() ? focused() : window();
        QTest::keyClick(target, Qt::Key(k), modifiers);
        render();
        QCoreApplication::processEvents();
    }
    static QString entry(SettingsSection s) {
        return QString::fromUtf8("sidebar-") + QString::fromUtf8(section_name(s));
    }
    static QWidget* shown_page() {
        return find<QWidget>(
            ("page-" + std::string(section_name(view()->active_section()))).c_str());
    }
    // The controls of the shown page that a Tab should reach: visible, enabled, taking focus.
    static std::set<QWidget*> page_controls() {
        std::set<QWidget*> out;
        for (QWidget* w : shown_page()->findChildren<QWidget*>()) {
            const bool control = qobject_cast<QAbstractButton*>(w) ||
                                 qobject_cast<ui::Toggle*>(w) || qobject_cast<QLineEdit*>(w) ||
                                 qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QComboBox*>(w);
            if (control && w->isVisibleTo(window()) && w->isEnabled() &&
                (w->focusPolicy() & Qt::TabFocus))
                out.insert(w);
        }
        return out;
    }
    // Presses `k` until `done` holds, a round of the window at most.
    static bool press_until(int k, const std::function<bool()>& done,
                            Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        for (int i = 0; i < 400 && !done(); ++i)
            key(k, modifiers);
        return done();
    }
    static bool tab_to(const QString& name) {
        return press_until(Qt::Key_Tab, [&] { return focused_name() == name; });
    }
    // Tabs from the sidebar round to it again: every widget the focus passes on the way.
    static std::vector<QWidget*> tab_round() {
        const QString start = focused_name();
        std::vector<QWidget*> passed;
        for (int i = 0; i < 400; ++i) {
            key(Qt::Key_Tab);
            if (focused_name() == start)
                return passed;
            passed.push_back(focused());
        }
        ADD_FAILURE() << "the focus never came back to " << start.toStdString();
        return passed;
    }
};

}  // namespace

// Tab reaches the sidebar once; the arrows, Home and End go from section to section there, the
// focus going along, and the next Tab goes into the page shown.
TEST_F(KeyboardTest, TheSidebarIsOneTabStopWalkedWithTheArrows) {
    key(Qt::Key_Tab);
    ASSERT_EQ(focused_name(), entry(SettingsSection::General));
    for (int i = 1; i < SECTION_COUNT; ++i) {
        key(Qt::Key_Down);
        const auto s = SettingsSection(i);
        EXPECT_EQ(view()->active_section(), s);
        EXPECT_EQ(focused_name(), entry(s));
        EXPECT_TRUE(shown_page()->isVisible()) << section_name(s);
    }
    key(Qt::Key_Down);
    EXPECT_EQ(view()->active_section(), SettingsSection::About);
    key(Qt::Key_Home);
    EXPECT_EQ(view()->active_section(), SettingsSection::General);
    key(Qt::Key_End);
    EXPECT_EQ(view()->active_section(), SettingsSection::About);
    key(Qt::Key_Up);
    EXPECT_EQ(focused_name(), entry(SettingsSection::History));
    key(Qt::Key_Up);
    EXPECT_EQ(focused_name(), entry(SettingsSection::AsrBenchmark));

    // Into the page, and back to the sidebar in one step.
    key(Qt::Key_Tab);
    ASSERT_NE(focused(), nullptr);
    EXPECT_TRUE(shown_page()->isAncestorOf(focused())) << focused_name().toStdString();
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused_name(), entry(SettingsSection::AsrBenchmark));
    key(Qt::Key_Space);
    EXPECT_EQ(view()->active_section(), SettingsSection::AsrBenchmark);
}

// A click on an entry leaves the focus there, so that Tab goes on into the page.
TEST_F(KeyboardTest, TabAfterAClickOnTheSidebarGoesIntoThePage) {
    QTest::mouseClick(find<QWidget>("sidebar-InputDevice"), Qt::LeftButton);
    render();
    EXPECT_EQ(focused_name(), entry(SettingsSection::InputDevice));
    key(Qt::Key_Tab);
    EXPECT_EQ(focused_name(), "input-device-select");
}

// From wherever the focus is in the window, Ctrl+PageDown and Ctrl+Tab go to the next section
// and Ctrl+PageUp and Ctrl+Shift+Tab to the previous one, round from the last to the first.
TEST_F(KeyboardTest, CtrlPageKeysAndCtrlTabGoThroughTheSectionsFromInsideAPage) {
    key(Qt::Key_Tab);
    key(Qt::Key_Tab);
    ASSERT_TRUE(shown_page()->isAncestorOf(focused())) << focused_name().toStdString();
    for (int i = 1; i <= SECTION_COUNT; ++i) {
        key(Qt::Key_PageDown, Qt::ControlModifier);
        EXPECT_EQ(view()->active_section(), SettingsSection(i % SECTION_COUNT));
    }
    key(Qt::Key_PageUp, Qt::ControlModifier);
    EXPECT_EQ(view()->active_section(), SettingsSection::About);
    key(Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(view()->active_section(), SettingsSection::General);
    key(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(view()->active_section(), SettingsSection::About);
    // On the sidebar the focus follows the section.
    key(Qt::Key_Tab);
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(press_until(
        Qt::Key_Backtab, [] { return focused_name().startsWith("sidebar-"); }, Qt::ShiftModifier));
    key(Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(focused_name(), entry(SettingsSection::General));
}

// Each section reached with the keys alone, and every control it shows within reach of Tab,
// in a round that stays inside the page and comes back to the sidebar.
TEST_F(KeyboardTest, EveryControlOfEverySectionIsReachedWithTab) {
    history::ensure_db_exists();
    const auto audio = home() / "take.wav";
    ASSERT_TRUE(recorder::write_wav_16k_mono(audio, std::vector<float>(1600, 0.1f)));
    ASSERT_TRUE(history::insert_record({audio, "原始文本", "润色文本", 1700000000000, 120, 45}));
    dictionary::ensure_db_exists();
    ASSERT_TRUE(dictionary::create_entry("GitHub", {"git hub"}));
    save([](settings::AppSettings& s) { s.llm.polish_mode = "custom"; });

    key(Qt::Key_Tab);
    for (int i = 0; i < SECTION_COUNT; ++i) {
        if (i > 0)
            key(Qt::Key_Down);
        const auto s = SettingsSection(i);
        ASSERT_EQ(view()->active_section(), s);
        ASSERT_EQ(focused_name(), entry(s));
        const std::set<QWidget*> controls = page_controls();
        EXPECT_FALSE(controls.empty()) << section_name(s);
        std::set<QWidget*> reached;
        for (QWidget* w : tab_round()) {
            EXPECT_TRUE(shown_page()->isAncestorOf(w))
                << section_name(s) << ": Tab left the page for " << w->objectName().toStdString();
            reached.insert(w);
        }
        for (QWidget* c : controls)
            EXPECT_TRUE(reached.contains(c))
                << section_name(s) << ": " << c->metaObject()->className() << " "
                << c->objectName().toStdString() << " is out of the keyboard's reach";
    }
}

// A few things done with the keys alone: a switch turned with Space, an entry added to the
// dictionary by typing and Space on its button.
TEST_F(KeyboardTest, SwitchesAndFormsWorkWithTheKeyboardAlone) {
    key(Qt::Key_Tab);
    ASSERT_TRUE(press_until(Qt::Key_Tab, [] { return qobject_cast<ui::Switch*>(focused()); }));
    auto* sw = qobject_cast<ui::Switch*>(focused());
    const bool was = sw->isOn();
    key(Qt::Key_Space);
    EXPECT_NE(sw->isOn(), was) << sw->objectName().toStdString();

    dictionary::ensure_db_exists();
    ASSERT_TRUE(press_until(
        Qt::Key_Backtab, [] { return focused_name().startsWith("sidebar-"); }, Qt::ShiftModifier));
    ASSERT_TRUE(press_until(
        Qt::Key_Down, [] { return view()->active_section() == SettingsSection::Dictionary; }));
    ASSERT_TRUE(tab_to("dictionary-term-input"));
    QTest::keyClicks(focused(), "GitHub");
    ASSERT_TRUE(tab_to("save-dictionary-entry"));
    key(Qt::Key_Space);
    auto* page = static_cast<components::main_window::DictionaryPage*>(
        view()->page(SettingsSection::Dictionary));
    ASSERT_TRUE(wait_until([&] { return !page->edits_pending(); }));
    auto listed = dictionary::list_entries();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().term, "GitHub");
}

// The Dictionary's preset library, a page inside the section, entered and left with the keys:
// the focus goes along each way instead of staying on a button that is gone, and Tab reaches
// every control of the library.
TEST_F(KeyboardTest, ThePresetLibraryIsEnteredWalkedAndLeftWithTheKeys) {
    dictionary::ensure_db_exists();
    key(Qt::Key_Tab);
    ASSERT_TRUE(press_until(
        Qt::Key_Down, [] { return view()->active_section() == SettingsSection::Dictionary; }));
    ASSERT_TRUE(tab_to("open-dictionary-presets-page"));
    key(Qt::Key_Space);
    QWidget* back = find<QWidget>("back-to-dictionary-entries");
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->isVisibleTo(window()));
    ASSERT_NE(focused(), nullptr);
    EXPECT_TRUE(focused()->isVisibleTo(window())) << focused_name().toStdString();

    // The library's controls, the boxes of its words shown once a library is opened.
    ASSERT_TRUE(press_until(Qt::Key_Tab,
                            [] { return focused_name().startsWith("dictionary-preset-toggle-"); }));
    key(Qt::Key_Space);
    ASSERT_TRUE(press_until(
        Qt::Key_Backtab, [] { return focused_name().startsWith("sidebar-"); }, Qt::ShiftModifier));
    const std::set<QWidget*> controls = page_controls();
    std::set<QWidget*> reached;
    for (QWidget* w : tab_round())
        reached.insert(w);
    for (QWidget* c : controls)
        EXPECT_TRUE(reached.contains(c))
            << c->metaObject()->className() << " " << c->objectName().toStdString()
            << " is out of the keyboard's reach";

    ASSERT_TRUE(tab_to("back-to-dictionary-entries"));
    key(Qt::Key_Space);
    ASSERT_TRUE(find<QWidget>("open-dictionary-presets-page")->isVisibleTo(window()));
    ASSERT_NE(focused(), nullptr);
    EXPECT_TRUE(focused()->isVisibleTo(window())) << focused_name().toStdString();
    EXPECT_EQ(focused_name(), "open-dictionary-presets-page");
}

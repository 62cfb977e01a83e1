// The settings window: one window, its sidebar, and the notifications shown in it.
#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QStackedWidget>
#include <QTest>

#include "app/actions.h"
#include "components/main_window/general_page.h"
#include "support/override.h"
#include "ui/switch.h"
#include "unit/main_window_test_util.h"

using namespace sonvik;
using namespace sonvik::test;
using components::main_window::SECTION_COUNT;
using components::main_window::SettingsSection;

namespace {

class FrameTest : public MainWindowTest {
protected:
    static bool entry_active(const char* id) {
        auto* entry = find<QAbstractButton>(id);
        return entry && entry->property("active").toBool();
    }
};

}  // namespace

TEST(MainWindowBounds, CentredOnTheDisplayWithoutClampingOrAtAFixedPlace) {
    struct Case {
        std::optional<QSize> display;
        QPoint origin;
    } cases[] = {
        {QSize(1920, 1080), {550, 230}},
        {QSize(1280, 800), {230, 90}},
        {QSize(640, 480), {-90, -70}},  // the window manager keeps it on screen
        {std::nullopt, {200, 200}},
    };
    for (const auto& c : cases) {
        QRect bounds = main_window::window_bounds(c.display);
        EXPECT_EQ(bounds.topLeft(), c.origin);
        EXPECT_EQ(bounds.size(), QSize(820, 620));
    }
}

// No window buttons sit over the content here: the first entry lines up with the heading of
// the page instead of standing well below it.
TEST_F(FrameTest, TheFirstSidebarEntryLinesUpWithThePageHeading) {
    open();
    render();
    auto* entry = find<QWidget>("sidebar-General");
    ASSERT_NE(entry, nullptr);
    QWidget* title = nullptr;
    for (auto* t : window()->findChildren<QWidget*>("section-title"))
        if (t->isVisible())
            title = t;
    ASSERT_NE(title, nullptr);
    const auto middle = [](QWidget* w) {
        return w->mapTo(window(), QPoint(0, w->height() / 2)).y();
    };
    EXPECT_LE(std::abs(middle(entry) - middle(title)), 4);
}

TEST_F(FrameTest, OpensOnceAtGeneralAndASecondOpenKeepsTheWindowAndItsState) {
    main_window::set_display_size_source([] { return std::optional<QSize>(QSize(1920, 1080)); });
    EXPECT_FALSE(main_window::is_open());
    auto* v = open();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(main_window::is_open());
    EXPECT_EQ(window()->geometry(), QRect(550, 230, 820, 620));
    EXPECT_EQ(v->active_section(), SettingsSection::General);
    auto* stack = window()->findChild<QStackedWidget*>();
    EXPECT_EQ(stack->currentWidget()->objectName(), "page-General");
    EXPECT_TRUE(entry_active("sidebar-General"));
    EXPECT_FALSE(entry_active("sidebar-About"));
    for (const char* id : {"sidebar-General", "sidebar-Appearance", "sidebar-Hotkey",
                           "sidebar-InputDevice", "sidebar-LlmPolish", "sidebar-Dictionary",
                           "sidebar-AsrBenchmark", "sidebar-History", "sidebar-About"})
        EXPECT_NE(find<QAbstractButton>(id), nullptr) << id;

    QTest::mouseClick(find<QAbstractButton>("sidebar-About"), Qt::LeftButton);
    render();
    EXPECT_EQ(stack->currentWidget()->objectName(), "page-About");
    QWidget* first = window();
    main_window::open();
    render();
    EXPECT_EQ(window(), first);
    EXPECT_EQ(QApplication::topLevelWidgets().count(first), 1);
    EXPECT_EQ(view()->active_section(), SettingsSection::About);
}

// Building every page would hold up the first paint: the others are built on first use,
// from the settings as they are then.
TEST_F(FrameTest, OnlyTheShownPageIsBuiltAtOpenTheOthersOnceWhenFirstShown) {
    open();
    auto* stack = window()->findChild<QStackedWidget*>();
    auto built = [stack] {
        QStringList names;
        for (int i = 0; i < stack->count(); ++i)
            names << stack->widget(i)->objectName();
        return names;
    };
    EXPECT_EQ(built(), QStringList({"page-General"}));

    save([](auto& s) { s.llm.enable_polish = false; });
    go_to(SettingsSection::LlmPolish);
    auto* polish = stack->currentWidget();
    EXPECT_EQ(polish->objectName(), "page-LlmPolish");
    EXPECT_FALSE(find<ui::Switch>("toggle-polish")->isOn());
    // A page is built once: leaving and coming back keeps it and its widgets.
    QTest::mouseClick(find<QAbstractButton>("sidebar-About"), Qt::LeftButton);
    render();
    QTest::mouseClick(find<QAbstractButton>("sidebar-LlmPolish"), Qt::LeftButton);
    render();
    EXPECT_EQ(stack->currentWidget(), polish);
    EXPECT_EQ(built(), QStringList({"page-General", "page-LlmPolish", "page-About"}));
    EXPECT_EQ(window()->findChildren<ui::Switch*>("toggle-polish").size(), 1);

    // A page built late does not stretch the window it joins.
    const QSize size = window()->size();
    for (const char* id : {"sidebar-Appearance", "sidebar-Hotkey", "sidebar-InputDevice",
                           "sidebar-Dictionary", "sidebar-AsrBenchmark", "sidebar-History"}) {
        QTest::mouseClick(find<QAbstractButton>(id), Qt::LeftButton);
        render();
        EXPECT_EQ(window()->size(), size) << id;
    }
    EXPECT_EQ(stack->count(), SECTION_COUNT);
}

// The smallest the window can be is known from the start: a window shrunk that far keeps its
// size when a page is first shown, each page fits it, and the limit never moves.
TEST_F(FrameTest, TheMinimumSizeIsTheSameFromTheStartAndEveryPageFitsIt) {
    open();
    const QSize minimum = window()->minimumSizeHint();
    EXPECT_LT(minimum.width(), main_window::WINDOW_SIZE.width());
    EXPECT_LT(minimum.height(), main_window::WINDOW_SIZE.height());
    window()->resize(minimum);
    render();
    const QSize shrunk = window()->size();
    for (int i = 0; i < SECTION_COUNT; ++i) {
        const auto section = static_cast<SettingsSection>(i);
        go_to(section);
        EXPECT_EQ(window()->minimumSizeHint(), minimum) << section_name(section);
        EXPECT_EQ(window()->size(), shrunk) << section_name(section);
        const QSize page = view()->page(section)->minimumSizeHint();
        EXPECT_LE(page.width(), view()->page(section)->width()) << section_name(section);
        EXPECT_LE(page.height(), view()->page(section)->height()) << section_name(section);
    }
}

TEST_F(FrameTest, CtrlWClosesAndTheNextOpenStartsAfreshWithoutADisplayAt200) {
    main_window::set_display_size_source([] { return std::optional<QSize>(); });
    open();
    go_to(SettingsSection::LlmPolish);
    QAction* close = window()->findChild<QAction*>("close-window");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));
    close->trigger();
    EXPECT_FALSE(main_window::is_open());
    ASSERT_TRUE(wait_until([] { return window() == nullptr; }));
    main_window::notify_if_open();  // a gone window is no error

    open();
    EXPECT_EQ(window()->geometry(), QRect(200, 200, 820, 620));
    EXPECT_EQ(view()->active_section(), SettingsSection::General);
}

TEST_F(FrameTest, TextsPushedWhileClosedAreDroppedAndQueuedOnesShowOnePerRender) {
    EXPECT_EQ(main_window::take_pending_notification(), std::nullopt);
    main_window::notify_if_open();  // before any window: nothing happens
    main_window::push_notification_if_open("无人看见");
    EXPECT_EQ(main_window::take_pending_notification(), std::nullopt);
    open();
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(window()->findChild<QWidget*>("notification-layer")->isVisible(), false);

    main_window::push_notification_if_open("第一条");
    main_window::push_notification_if_open("第二条");
    render();
    EXPECT_EQ(notifications(), std::vector<std::string>{"第一条"});
    view()->notify();
    render();
    // The same identity: the newer one takes the place of the first.
    EXPECT_EQ(notifications(), std::vector<std::string>{"第二条"});
    EXPECT_EQ(main_window::take_pending_notification(), std::nullopt);
}

TEST_F(FrameTest, APageNotificationGoesBeforeAQueuedText) {
    open();
    main_window::push_notification_if_open("排队的");
    view()->show_notification("页面的");
    render();
    EXPECT_EQ(notifications(), std::vector<std::string>{"页面的"});
    view()->notify();
    render();
    EXPECT_EQ(notifications(), std::vector<std::string>{"排队的"});
}

TEST_F(FrameTest, EachNotificationsTimerClosesWhateverIsShownWhenItEnds) {
    test::Override close(ui::TIMING.notification_close, std::chrono::milliseconds(1500));
    open();
    QElapsedTimer clock;
    clock.start();
    view()->show_notification("旧的");
    render();
    ASSERT_TRUE(wait_until([&] { return clock.elapsed() >= 600; }));
    view()->show_notification("新的");
    render();
    const qint64 second_shown = clock.elapsed();
    EXPECT_EQ(notifications(), std::vector<std::string>{"新的"});
    // The first one's timer ends first and takes the newer one with it, well before the
    // newer one's own time is up.
    ASSERT_TRUE(wait_until([] { return notifications().empty(); }));
    EXPECT_LT(clock.elapsed() - second_shown, 1500);
    EXPECT_FALSE(window()->findChild<QWidget*>("notification-layer")->isVisible());
}

TEST_F(FrameTest, TheApplicationMenusAboutItemOpensTheWindow) {
    if (app::application_menus().empty())
        app::install_actions_and_menus(*static_cast<QApplication*>(QCoreApplication::instance()));
    QAction* about = nullptr;
    for (QAction* a : app::application_menus().front()->actions())
        if (a->objectName() == "sonvik::OpenSettings")
            about = a;
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), "About Sonvik");
    about->trigger();
    EXPECT_TRUE(main_window::is_open());
    EXPECT_EQ(window()->windowRole(), "main-window");
}

// The update dialog, opened for real (offscreen) and driven through its element ids.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QTest>

#include "core/locked.h"
#include "support/wait.h"
#include "ui/button.h"
#include "ui/clamped_label.h"
#include "update_window/update_window.h"
#include "updater/updater.h"

namespace {

using namespace sonvik;
using update_window::content_for;
using update_window::DialogContent;
namespace st = updater::status;

// Starts from a hand-made snapshot, so the content tests can check content_for() without opening a
// dialog or running a check. Leaving out the notes means the release carries none, which is
// different from notes that are present but blank.
updater::UpdateSnapshot snapshot_of(updater::UpdateStatus status,
                                    std::optional<std::string> notes = std::nullopt) {
    return {.current_version = "0.1.20", .feed_url = "", .release_notes = notes, .status = status};
}

// The expected values are positional: headline, detail, progress as a fraction, label of the close
// button, primary button, note. An empty progress or primary means the dialog has none in that
// status, and an empty close label goes with the busy statuses, which offer no button at all.
TEST(UpdateWindowContent, EachStatusHasItsTextsProgressAndButtons) {
    using P = DialogContent::Primary;
    // Shared by the idle and failed cases, which must offer the same way to check again. The id is
    // also the object name that the window tests search for.
    const P retry{"retry-check-update-from-dialog", "重新检查", false};
    // The two downloading cases pin the scaling and its limit: 37 gives a bar of 0.37, while 150
    // fills the bar to 1.0 and no further, although the text still repeats the reported 150%.
    struct Case {
        updater::UpdateStatus status;
        DialogContent want;
    } cases[] = {
        {st::Unavailable{"请使用发布版安装包测试更新。"},
         {"", "请使用发布版安装包测试更新。", {}, "关闭", {}, ""}},
        {st::Idle{}, {"检查更新", "", {}, "关闭", retry, ""}},
        {st::Checking{}, {"正在检查更新...", "", 0.6, "", {}, ""}},
        {st::Available{"0.1.21"},
         {"发现新版本 0.1.21",
          "现在更新并自动重启",
          {},
          "稍后再说",
          P{"install-update-from-dialog", "更新并重启", true},
          ""}},
        {st::Downloading{"0.1.21", 37}, {"正在下载更新...", "已下载 37%", 0.37, "", {}, ""}},
        {st::Downloading{"0.1.21", 150}, {"正在下载更新...", "已下载 150%", 1.0, "", {}, ""}},
        {st::UpToDate{}, {"已是最新版本", "", {}, "关闭", {}, ""}},
        {st::Installing{std::nullopt}, {"正在安装更新...", "完成后会自动重启", 1.0, "", {}, ""}},
        {st::Failed{"下载更新失败，请重试。"},
         {"检查更新失败", "下载更新失败，请重试。", {}, "关闭", retry, ""}},
    };
    // A failure prints the position of the status in its variant. Both downloading cases print the
    // same number, so tell them apart by the percentage in the reported values.
    for (const Case& c : cases)
        EXPECT_EQ(content_for(snapshot_of(c.status)), c.want) << c.status.index();
}

// In the first sample line one is empty and line two holds just spaces and a carriage return, so
// both are skipped. Line three loses its outer spaces and becomes the note, and "more" is dropped.
TEST(UpdateWindowContent, NoteLineIsTheFirstNonBlankLineTrimmed) {
    const auto available = [](std::optional<std::string> notes) {
        return content_for(snapshot_of(st::Available{"0.1.21"}, std::move(notes))).note;
    };
    EXPECT_EQ(available("\n   \r\n  修复了若干问题  \nmore"), "修复了若干问题");
    // Notes made up of nothing but blank lines end like absent notes: an empty string, not a line
    // of whitespace.
    EXPECT_EQ(available("\r\n \n\t"), "");
    EXPECT_EQ(available(std::nullopt), "");
    // Only an offered release shows its notes.
    EXPECT_EQ(content_for(snapshot_of(st::Idle{}, "notes")).note, "");
}

// A check that never ends while the test looks at the dialog.
class UpdateWindow : public testing::Test {
protected:
    // Window state, the open flag and the updater's hooks are shared by the whole process, so each
    // test starts by resetting them. The factory goes in before init(), so a check started from
    // then on ends up waiting in it.
    void SetUp() override {
        update_window::GlobalUpdateWindowState.set(
            std::make_shared<core::Locked<update_window::UpdateWindowState>>());
        updater::UPDATE_WINDOW_OPEN = false;
        updater::set_manager_factory(
            [this](const std::string&)
                -> core::Result<std::unique_ptr<update_framework::UpdateManager>> {
                std::unique_lock lock(mutex);
                // Holds the check in its running state until TearDown sets the flag. The predicate
                // also covers a release that comes before the wait begins, and spurious wake-ups.
                cv.wait(lock, [&] { return released; });
                return core::fail("not installed");
            });
        updater::init();
        // A fixed display size makes the centred position predictable on any machine.
        update_window::primary_display_size = [] {
            return std::optional<QSize>(QSize(1920, 1080));
        };
    }
    // The order matters: the factory uses this fixture's mutex and condition variable, so a check
    // still in flight has to be let go and finished before the fixture is destroyed.
    void TearDown() override {
        {
            // The lock ends with this block, before the notify, so the woken thread can take the
            // mutex at once.
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
        EXPECT_TRUE(test::wait_until(
            [] { return !updater::UPDATE_STATE.with([](auto& s) { return s.in_flight; }); }));
        updater::set_manager_factory({});
        update_window::primary_display_size = nullptr;
        // The application's menus are top-level widgets too, and outlive every test.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (!qobject_cast<QMenu*>(w))
                delete w;
    }
    // Null once the dialog has been destroyed, which is what the closing tests wait for. The other
    // helpers dereference it, so they need an open dialog.
    static QWidget* window() {
        return update_window::GlobalUpdateWindowState.get()->with(
            [](auto& s) { return s.window.data(); });
    }
    // Looks for a plain label first and then for a clamped one, so one helper serves both kinds. A
    // hidden or missing element reads as empty: the tests compare what a user would see, not text
    // left over in a hidden label.
    static QString text_of(const char* id) {
        if (auto* l = window()->findChild<QLabel*>(id))
            return l->isVisible() ? l->text() : QString();
        auto* l = window()->findChild<ui::ClampedLabel*>(id);
        return l && l->isVisible() ? l->text() : QString();
    }
    // Hidden and missing both give null, so comparing with null means the button is not on offer.
    static ui::Button* button(const char* id) {
        auto* b = window()->findChild<ui::Button*>(id);
        return b && b->isVisible() ? b : nullptr;
    }
    // findChildren() leaves out the object it is called on, so the window needs its own step when
    // it is a view itself. Call this after changing state and before reading texts or buttons.
    static void flush() {
        for (auto* view : window()->findChildren<ui::View*>())
            view->flush();
        if (auto* view = qobject_cast<ui::View*>(window()))
            view->flush();
    }

    // Guards `released`, which the test thread sets and the waiting check reads.
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
};

TEST_F(UpdateWindow, OpensOnceCentredAndRetryStartsAVisibleCheck) {
    update_window::open();
    QWidget* first = window();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(updater::UPDATE_WINDOW_OPEN);
    EXPECT_EQ(first->size(), QSize(460, 380));
    // Centred on the faked display: (1920 - 460) / 2 = 730 and (1080 - 380) / 2 = 350.
    EXPECT_EQ(first->pos(), QPoint(730, 350));
    // Opening again must keep the existing dialog, so the pointer stays the same.
    update_window::open();
    EXPECT_EQ(window(), first);
    // The application icon, from the program's resources.
    auto* icon = first->findChild<QLabel*>("update-icon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->pixmap().size(), QSize(68, 68));

    flush();
    EXPECT_EQ(text_of("update-headline"), "检查更新");
    EXPECT_EQ(text_of("update-version"), "v0.1.20");
    ASSERT_NE(button("close-update-window"), nullptr);
    ui::Button* retry = button("retry-check-update-from-dialog");
    ASSERT_NE(retry, nullptr);
    // The click returns while the factory is still blocked, so the checking state lasts for all
    // the assertions below.
    QTest::mouseClick(retry, Qt::LeftButton);
    flush();
    EXPECT_EQ(text_of("update-headline"), "正在检查更新...");
    EXPECT_EQ(button("close-update-window"), nullptr);
    EXPECT_EQ(button("retry-check-update-from-dialog"), nullptr);
    EXPECT_TRUE(window()->findChild<QWidget*>("update-progress")->isVisible());
}

TEST_F(UpdateWindow, CtrlWAndTheTitleBarCloseBothForgetTheDialog) {
    // The second round also shows that the dialog can be opened again after it was closed.
    for (bool by_key : {true, false}) {
        update_window::open();
        QWidget* w = window();
        ASSERT_NE(w, nullptr);
        if (by_key) {
            // Key shortcuts depend on the window being active, so the key must not be sent
            // earlier.
            ASSERT_TRUE(QTest::qWaitForWindowActive(w));
            QTest::keyClick(w, Qt::Key_W, Qt::ControlModifier);
        } else {
            w->close();  // what the window manager's close does
        }
        EXPECT_TRUE(test::wait_until([&] {
            // Deferred deletions are not delivered by merely processing events outside a running
            // event loop, so they are sent by hand on each poll.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return window() == nullptr;
        })) << by_key;
        EXPECT_FALSE(updater::UPDATE_WINDOW_OPEN) << by_key;
    }
    // Without a primary display the dialog opens at a fixed place.
    update_window::primary_display_size = [] { return std::optional<QSize>(); };
    update_window::open();
    EXPECT_EQ(window()->pos(), QPoint(220, 180));
}

TEST_F(UpdateWindow, ShowsProgressAndTheReleaseNote) {
    // The state is written before opening, so the dialog has to pick it up without any
    // notification.
    updater::UPDATE_STATE.with([](auto& s) {
        s.status = st::Available{"0.1.21"};
        s.release_notes = "修复了若干问题";
    });
    update_window::open();
    flush();
    EXPECT_EQ(text_of("update-headline"), "发现新版本 0.1.21");
    EXPECT_EQ(text_of("update-note"), "修复了若干问题");
    ASSERT_NE(button("close-update-window"), nullptr);
    EXPECT_EQ(button("close-update-window")->text(), "稍后再说");
    ASSERT_NE(button("install-update-from-dialog"), nullptr);

    // Writing the state does not reach the dialog by itself here; notify_if_open() makes it read
    // again. The release notes are still stored, so the empty note below comes from the status
    // alone.
    updater::UPDATE_STATE.with([](auto& s) { s.status = st::Downloading{"0.1.21", 37}; });
    update_window::notify_if_open();
    flush();
    EXPECT_EQ(text_of("update-detail"), "已下载 37%");
    EXPECT_EQ(text_of("update-note"), "");
    EXPECT_EQ(button("install-update-from-dialog"), nullptr);
}

// Every state fits the fixed 460 x 380: where a state needs more room, the gaps below the name
// give way, so the name stands where it stands in every state. The note wraps within its
// width, as the window lays it out, instead of being cut.
TEST_F(UpdateWindow, EveryStateFitsTheFixedSizeAndTheNameStaysInItsPlace) {
    update_window::open();
    ASSERT_EQ(window()->size(), QSize(460, 380));
    // Mapped to window coordinates, so elements with different parents can be compared.
    const auto top_of = [](const char* id) {
        QWidget* w = window()->findChild<QWidget*>(id);
        return w->mapTo(window(), QPoint(0, 0)).y();
    };
    const auto bottom_of = [&](const char* id) {
        return top_of(id) + window()->findChild<QWidget*>(id)->height();
    };
    const auto show = [&](updater::UpdateStatus status, std::optional<std::string> notes) {
        updater::UPDATE_STATE.with([&](auto& s) {
            s.status = status;
            s.release_notes = notes;
        });
        update_window::notify_if_open();
        flush();
        // A layout normally recalculates when a later event arrives. Activating it now keeps the
        // geometry read next from belonging to the previous state.
        window()->layout()->activate();
    };
    // The idle state gives the reference height for the name in all the cases below.
    show(st::Idle{}, std::nullopt);
    const int name_y = top_of("update-name");
    const std::string two_lines =
        "修复了长句识别后偶尔丢字的问题，并改进了在多个显示器之间移动语音条时的位置";
    struct Case {
        updater::UpdateStatus status;
        std::optional<std::string> notes;
    } cases[] = {
        {st::Available{"0.1.21"}, "修复了长句识别后偶尔丢字的问题"},
        {st::Available{"0.1.21"}, "修复了长句识别后偶尔丢字的问题，并提升了中文标点的准确度"},
        {st::Available{"0.1.21"}, two_lines},
        {st::Available{"0.1.21"}, std::nullopt},
        {st::Downloading{"0.1.21", 37}, std::nullopt},
        {st::Installing{std::nullopt}, std::nullopt},
        {st::Failed{"下载更新失败，请重试。"}, std::nullopt},
        {st::Unavailable{"请使用发布版安装包测试更新。"}, std::nullopt}};
    for (const Case& c : cases) {
        show(c.status, c.notes);
        EXPECT_EQ(window()->size(), QSize(460, 380));
        EXPECT_EQ(top_of("update-name"), name_y) << c.status.index();
        std::vector<QRect> shown;
        for (QWidget* w : window()->findChildren<QWidget*>()) {
            // Nested widgets lie inside their parents and would count as overlaps, so the check is
            // limited to the visible direct children.
            if (!w->isVisible() || w->parentWidget() != window())
                continue;
            EXPECT_TRUE(window()->rect().contains(w->geometry())) << w->objectName().toStdString();
            // Comparing with the earlier ones tests each pair once. Rectangles that merely touch
            // do not intersect, so adjoining elements pass.
            for (const QRect& other : shown)
                EXPECT_FALSE(other.intersects(w->geometry())) << w->objectName().toStdString();
            shown.push_back(w->geometry());
        }
    }

    // Two lines of a note are shown whole, above the buttons.
    show(st::Available{"0.1.21"}, two_lines);
    auto* note = window()->findChild<ui::ClampedLabel*>("update-note");
    ASSERT_TRUE(note->isVisible());
    EXPECT_EQ(note->text().toStdString(), two_lines);
    EXPECT_FALSE(note->isClamped());
    EXPECT_EQ(note->height(), 2 * QFontMetrics(note->font()).lineSpacing());
    EXPECT_LT(bottom_of("update-note"), top_of("install-update-from-dialog"));
    // A longer one ends in "…" there, whole in its tooltip.
    show(st::Available{"0.1.21"}, two_lines + two_lines + two_lines);
    EXPECT_TRUE(note->isClamped());
    EXPECT_EQ(note->toolTip().toStdString(), two_lines + two_lines + two_lines);
    EXPECT_LT(bottom_of("update-note"), top_of("install-update-from-dialog"));

    // The space that gave way is the same in every state, and the note is kept apart from the
    // detail by a gap and its own margin, with nothing of the missing progress bar.
    show(st::Available{"0.1.21"}, "修复了若干问题");
    // Measured, not fixed, because it depends on how much room the texts leave. With a gap of 10,
    // for example, the note would have to start 18 below the detail.
    const int gap = top_of("update-headline") - bottom_of("update-version");
    EXPECT_GT(gap, 4);
    EXPECT_LE(gap, 16);
    EXPECT_EQ(top_of("update-note") - bottom_of("update-detail"), gap + 8);
    show(st::Idle{}, std::nullopt);
    EXPECT_EQ(top_of("update-headline") - bottom_of("update-version"), gap);
}

}  // namespace

// From the keyboard alone: Tab goes from one button to the other and back, with no stop on
// the dialog itself, which shows no mark, and Space on "稍后再说" closes the dialog.
TEST_F(UpdateWindow, TheButtonsAreTheTabChainAndSpaceClosesTheDialog) {
    updater::UPDATE_STATE.with([](auto& s) { s.status = st::Available{"0.1.21"}; });
    update_window::open();
    flush();
    QWidget* w = window();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    // Gives a readable name when nothing has focus, so a lost focus shows up as a mismatch in the
    // list.
    const auto focused = [] {
        QWidget* f = QApplication::focusWidget();
        return f ? f->objectName() : QString("<none>");
    };
    std::vector<QString> passed;
    for (int i = 0; i < 4; ++i) {
        // With no focused widget the key goes to the window, which then has to pass focus to the
        // first button. Four presses make two full rounds, so an extra stop anywhere would shift
        // the list.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w, Qt::Key_Tab);
        passed.push_back(focused());
    }
    EXPECT_EQ(passed, (std::vector<QString>{"close-update-window", "install-update-from-dialog",
                                            "close-update-window", "install-update-from-dialog"}));
    // Focus is on the install button after the fourth Tab, so one step back reaches the close
    // button that Space is to press.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(focused(), "close-update-window");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // Gives the event loop time to act on the key; the deletion this leads to is then delivered
    // before the window is checked.
    QTest::qWait(5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window(), nullptr);
    EXPECT_FALSE(updater::UPDATE_WINDOW_OPEN);
}

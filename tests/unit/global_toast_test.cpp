// The toast's life with time moved by hand: a fake delay stands in for the UI timer.
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QEnterEvent>
#include <QLabel>

#include "global_toast/global_toast.h"
#include "ui/theme.h"
#include "ui/tokens.h"

namespace sonvik {
namespace {

using namespace std::chrono_literals;
namespace toast = global_toast;

// Gives the toast a fixed display and a delay that only records. A close waits in `pending` with
// the fake time it falls due, and runs only inside advance().
class ToastTest : public testing::Test {
protected:
    void SetUp() override {
        toast::init_global();
        toast::set_display_size([] { return std::optional<QSize>(QSize(1920, 1080)); });
        toast::set_delay([this](std::chrono::milliseconds ms, std::function<void()> fn) {
            // Stored as an absolute time: a 2600 ms delay armed at 1000 falls due at 3600.
            pending.push_back({now + ms.count(), std::move(fn)});
        });
    }
    // The delay function captures this fixture, so it must be taken off before the fixture is
    // destroyed.
    void TearDown() override {
        toast::close();
        toast::set_delay({});
        toast::set_display_size({});
    }
    // Moves time on, running every close that falls due, in order.
    void advance(std::chrono::milliseconds by) {
        const int64_t until = now + by.count();
        for (;;) {
            // Of equal times min_element returns the first, so closes due together run in the
            // order they were armed.
            auto due = std::min_element(pending.begin(), pending.end(),
                                        [](auto& a, auto& b) { return a.at < b.at; });
            if (due == pending.end() || due->at > until)
                break;
            // The clock stands at the due time while the callback runs, so a delay armed by it
            // counts from there and may still fall due within this call.
            now = due->at;
            // Moved out and erased before the call, because a callback that arms a new delay would
            // grow `pending` and invalidate `due`.
            auto fn = std::move(due->fn);
            pending.erase(due);
            fn();
        }
        now = until;
        QApplication::processEvents();
    }
    static QWidget* view() {
        return toast::window() ? toast::window()->findChild<toast::GlobalToastView*>() : nullptr;
    }
    // Needs an open toast: window() is used here without a null test.
    static QString shown_text() {
        if (auto* v = toast::window()->findChild<toast::GlobalToastView*>()) {
            v->flush();
            return v->text();
        }
        return {};
    }
    static void pointer_enters() {
        QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
        QApplication::sendEvent(view(), &enter);
    }
    static void pointer_leaves() {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(view(), &leave);
    }
    // Returns a copy, so a check reads one moment's state.
    static toast::GlobalToastState state() {
        return toast::GlobalToastWindowState.get()->with([](auto& s) { return s; });
    }

    struct Pending {
        int64_t at;
        std::function<void()> fn;
    };
    std::vector<Pending> pending;
    int64_t now = 0;
};

TEST_F(ToastTest, OpensAtTheTopCentreWithoutTakingTheFocusAndClosesAfterItsTime) {
    toast::show_content("模型下载完成");
    QWidget* window = toast::window();
    ASSERT_NE(window, nullptr);
    // Centred across the display: (1920 - 360) / 2 = 780, with 24 above.
    EXPECT_EQ(window->geometry(), QRect(780, 24, 360, 76));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(window->mask().isEmpty());  // shaped to the card for desktops without a compositor
    EXPECT_EQ(shown_text(), "模型下载完成");

    // The toast lives 2600 ms, so it is still there one millisecond earlier.
    advance(2599ms);
    EXPECT_NE(toast::window(), nullptr);
    advance(1ms);
    EXPECT_EQ(toast::window(), nullptr);
    EXPECT_EQ(state().content, "模型下载完成");  // the text stays after the close
}

TEST_F(ToastTest, PlacesItselfByThePrimaryDisplay) {
    EXPECT_EQ(toast::origin_for(QSize(1920, 1080)), QPoint(780, 24));
    EXPECT_EQ(toast::origin_for(QSize(1366, 768)), QPoint(503, 24));
    // (300 - 360) / 2 = -30: on a display narrower than the toast the position is not clamped to
    // the edge.
    EXPECT_EQ(toast::origin_for(QSize(300, 200)), QPoint(-30, 24));
    // With no display known, x falls back to a fixed 200.
    EXPECT_EQ(toast::origin_for(std::nullopt), QPoint(200, 24));
    toast::set_display_size([] { return std::optional<QSize>(); });
    toast::show_content("无显示器");
    EXPECT_EQ(toast::window()->pos(), QPoint(200, 24));
}

TEST_F(ToastTest, BlankTextShowsNothingAndLeavesAnOpenToastAlone) {
    for (const char* blank : {"", "   ", "\t\n "})
        toast::show_content(blank);
    EXPECT_EQ(toast::window(), nullptr);
    // Blank text is dropped before it can count as a message or arm a close.
    EXPECT_EQ(state().generation, 0u);
    EXPECT_TRUE(pending.empty());

    toast::show_content("第一条");
    advance(2000ms);
    toast::show_content("   ");
    EXPECT_EQ(shown_text(), "第一条");
    // 2000 + 600 reaches the 2600 of the first message, so the blank one neither cancelled that
    // close nor put it off.
    advance(600ms);  // the first message's close still comes on time
    EXPECT_EQ(toast::window(), nullptr);
}

TEST_F(ToastTest, ASecondTextReplacesTheFirstInTheSameWindowAndRestartsTheTime) {
    toast::show_content("  第一条  ");
    QWidget* first = toast::window();
    EXPECT_EQ(shown_text(), "  第一条  ");  // stored untrimmed
    advance(1000ms);
    toast::show_content("第二条");
    EXPECT_EQ(toast::window(), first);
    EXPECT_EQ(QApplication::topLevelWidgets().count(first), 1);
    EXPECT_EQ(shown_text(), "第二条");
    // The first close is due at 2600 and the second, armed at 1000, at 3600. This step reaches
    // 2600 and the next one 3600.
    advance(1600ms);  // the first close falls due and finds a newer message
    EXPECT_EQ(toast::window(), first);
    advance(1000ms);
    EXPECT_EQ(toast::window(), nullptr);
}

TEST_F(ToastTest, HoveringHoldsItOpenAndLeavingRestartsTheTime) {
    toast::show_content("悬停");
    advance(2000ms);
    pointer_enters();
    pointer_enters();  // repeated entries change nothing
    EXPECT_TRUE(state().hovered);
    // The close armed at the start falls due at 2600 during this step, and must leave the hovered
    // toast open.
    advance(10s);
    EXPECT_NE(toast::window(), nullptr);

    toast::show_content("悬停时的新消息");  // replaced, but no close is armed while hovered
    advance(10s);
    EXPECT_EQ(shown_text(), "悬停时的新消息");

    // Leaving arms a fresh close with the full 2600 ms, however long the toast has been open.
    pointer_leaves();
    advance(2599ms);
    EXPECT_NE(toast::window(), nullptr);
    advance(1ms);
    EXPECT_EQ(toast::window(), nullptr);
}

TEST_F(ToastTest, AMoveOverTheToastCountsAsEntering) {
    toast::show_content("移动");
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view(), &move);
    EXPECT_TRUE(state().hovered);
    // Well past the 2600 ms at which the close armed by show_content falls due.
    advance(5s);
    EXPECT_NE(toast::window(), nullptr);
}

TEST_F(ToastTest, ClosingForgetsTheHoverSoTheNextToastClosesByItself) {
    toast::show_content("一");
    pointer_enters();
    // A hover flag kept after this would leave the second toast without a close, since none is
    // armed while hovered.
    toast::close();
    EXPECT_FALSE(state().hovered);
    toast::show_content("二");
    // No time passed between the two messages, so both closes fall due at 2600.
    advance(2600ms);
    EXPECT_EQ(toast::window(), nullptr);
}

TEST_F(ToastTest, AToastClosedBehindOurBackIsOpenedAgainForTheNextMessage) {
    toast::show_content("一");
    // Closes the widget directly, so toast::close() has no part in it.
    toast::window()->close();  // the window manager closed it
    QApplication::processEvents();
    // processEvents() leaves deferred deletions waiting when no event loop runs, so they are
    // delivered here by hand; window() is then expected to be null.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(toast::window(), nullptr);
    toast::show_content("二");
    ASSERT_NE(toast::window(), nullptr);
    EXPECT_EQ(shown_text(), "二");
}

TEST_F(ToastTest, DrawsTheCardInTheThemesColours) {
    for (const auto* theme : {&ui::base_light(), &ui::base_dark()}) {
        ui::GlobalTheme::global().apply(*theme);
        toast::show_content("颜色");
        QApplication::processEvents();
        const QImage image = toast::window()->grab().toImage();
        // The point is halfway across the 360 wide window and 8 below its top edge, where the
        // card's background should show.
        EXPECT_EQ(image.pixelColor(180, 8).rgb(), ui::c("background").rgb()) << theme->name;
        auto* label = toast::window()->findChild<QLabel*>("global_toast_text");
        EXPECT_EQ(label->palette().color(QPalette::WindowText), ui::c("muted.foreground"));
        // Closed in each round, so the next theme is checked on a newly opened toast and not on a
        // replaced text.
        toast::close();
    }
}

}  // namespace
}  // namespace sonvik

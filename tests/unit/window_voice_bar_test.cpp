/*
 * Runs the real voice-bar window on an offscreen desktop and watches it through the global statics
 * it shares with the pointer handlers. The bar is revealed in one of two ways: without a screen
 * below the window moves up by 42 pixels, with one the window stays and its content slides by a
 * clip offset. Window moves are waited for in real time, while most content slides are stepped
 * with a manual clock. The statics outlive a test, so closing the bar has to bring them back to
 * rest for the next one.
 */
#include <chrono>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>

#include "recorder/global.h"
#include "support/fake_audio_host.h"
#include "support/wait.h"
#include "voice_bar_event/voice_bar_event.h"
#include "window/window.h"

using namespace sonvik;
using namespace std::chrono_literals;
using namespace sonvik::window;

namespace {

// The voice-bar window on the offscreen desktop of the test process.
class VoiceBarWindowTest : public testing::Test {
protected:
    void SetUp() override {
        GlobalWindowState.set(std::make_shared<core::Locked<WindowState>>());
        QRect screen = QGuiApplication::primaryScreen()->geometry();
        // QRect::bottom() is the last row inside the screen, so 1 is added to get the edge: on a
        // screen 800 high at y = 0 that is 799 + 1 - 36 = 764.
        rest = {screen.x() + (screen.width() - 96) / 2.0, double(screen.bottom() + 1 - 36)};
    }
    void TearDown() override {
        close_voice_bar_window();
        // The mode belongs to another module, so it is set back here beside the close.
        voice_bar_event::VOICE_BAR_MODE = 0;
    }

    QWidget* bar() {
        return GlobalWindowState.get()->with([](WindowState& s) { return s.voice_bar.data(); });
    }
    // The expected top left corner at rest, worked out from the screen and not read from the
    // window under test.
    Point rest;
};

}  // namespace

TEST_F(VoiceBarWindowTest, OpensRestingAtTheBottomCentreWithoutTakingTheFocus) {
    open_voice_bar_window();
    ASSERT_TRUE(is_voice_bar_open());
    QWidget* w = bar();
    // The window has its full height of 78 although only the upper 36 pixels are on the screen at
    // rest.
    EXPECT_EQ(w->geometry(), QRect(int(rest.x), int(rest.y), 96, 78));
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(HAS_SCREEN_BELOW.load()) << "one screen: nothing below";
    EXPECT_EQ(NS_WINDOW_PTR.load(), w);
    EXPECT_EQ(REST_Y.load(), rest.y);
    open_voice_bar_window();
    EXPECT_EQ(bar(), w) << "a second open keeps the one bar";
}

TEST_F(VoiceBarWindowTest, ClosingResetsEveryStaticAlsoWhenNothingIsOpen) {
    open_voice_bar_window();
    // The QPointer turns null when the widget is destroyed, which a plain pointer could not show.
    QPointer<QWidget> w = bar();
    on_pointer_moved(10);
    // The values set from here on do not arise by themselves in this test; they make sure that a
    // static left out of the reset is noticed.
    HAS_SCREEN_BELOW = true;
    CLIP_ANIM_START = 123;
    CLIP_ANIM_EXPANDING = true;
    LAST_LED_REFRESH.with([](auto& last) { last = core::Clock::Instant(1s); });
    close_voice_bar_window();
    EXPECT_FALSE(is_voice_bar_open());
    EXPECT_TRUE(test::wait_until([&] { return w.isNull(); })) << "the window itself goes";
    auto at_rest = [] {
        EXPECT_FALSE(WINDOW_HOVERED.load());
        EXPECT_FALSE(KEEP_REVEALED.load());
        EXPECT_FALSE(HAS_SCREEN_BELOW.load());
        EXPECT_EQ(CLIP_ANIM_START.load(), 0u);
        EXPECT_FALSE(CLIP_ANIM_EXPANDING.load());
        EXPECT_EQ(NS_WINDOW_PTR.load(), nullptr);
        EXPECT_EQ(REST_Y.load(), 0.0);
        EXPECT_FALSE(LAST_LED_REFRESH.with([](auto& last) { return last.has_value(); }));
    };
    at_rest();
    // No window is open now. The second close must still clear what is set, or the next bar would
    // open as hovered.
    WINDOW_HOVERED = true;
    KEEP_REVEALED = true;
    REST_Y = 5;
    close_voice_bar_window();
    at_rest();
    open_voice_bar_window();
    EXPECT_FALSE(WINDOW_HOVERED.load()) << "the next bar opens unhovered";
    EXPECT_EQ(REST_Y.load(), rest.y);
}

TEST_F(VoiceBarWindowTest, WithoutAScreenBelowHoverSlidesTheWindowUpAndBack) {
    open_voice_bar_window();
    QWidget* w = bar();
    // The upper part is what can be seen at rest, so y = 10 counts as being on the bar.
    on_pointer_moved(10);
    EXPECT_TRUE(WINDOW_HOVERED.load());
    EXPECT_EQ(CLIP_ANIM_START.load(), 0u) << "the window moves, not the content";
    // The slide takes time, so the end position is waited for; a smaller y is higher up.
    EXPECT_TRUE(test::wait_until([&] { return w->y() == int(rest.y) - 42; })) << w->y();
    on_pointer_moved(30);
    EXPECT_EQ(w->y(), int(rest.y) - 42) << "moves over the revealed bar start nothing";
    on_pointer_left();
    EXPECT_FALSE(WINDOW_HOVERED.load());
    EXPECT_TRUE(test::wait_until([&] { return w->y() == int(rest.y); })) << w->y();

    NS_WINDOW_PTR = nullptr;
    on_pointer_moved(10);
    // The condition never holds, so this simply lets events run for 450 ms. That is longer than a
    // slide of 350 ms, and a wrong move would have shown by then.
    test::wait_until([] { return false; }, 450ms);
    EXPECT_EQ(w->y(), int(rest.y)) << "without a native window nothing moves";
}

TEST_F(VoiceBarWindowTest, WithAScreenBelowHoverSlidesTheContent) {
    open_voice_bar_window();
    // The test desktop has a single screen, so the flag is set by hand, after the open that worked
    // out its own value.
    HAS_SCREEN_BELOW = true;
    core::ManualClock clock;
    on_pointer_moved(20, clock);
    EXPECT_FALSE(WINDOW_HOVERED.load()) << "the transparent upper 42 pixels are not the bar";
    EXPECT_EQ(CLIP_ANIM_START.load(), 0u);
    // The content is shifted down by 42 at rest, so the bar can be hit from y = 42 on: 20 misses
    // it and 50 is on it.
    on_pointer_moved(50, clock);
    EXPECT_TRUE(WINDOW_HOVERED.load());
    EXPECT_TRUE(CLIP_ANIM_EXPANDING.load());
    EXPECT_EQ(CLIP_ANIM_START.load(), uint64_t(clock.unix_ms()));
    EXPECT_EQ(bar()->y(), int(rest.y)) << "the window stays where it is";

    clock.advance(100ms);  // the reveal is not finished
    on_pointer_left(clock);
    EXPECT_FALSE(CLIP_ANIM_EXPANDING.load());
    EXPECT_EQ(CLIP_ANIM_START.load(), uint64_t(clock.unix_ms()));
    // A hide that interrupts a reveal does not go on from the place reached; it starts anew at
    // offset 0 with its own 350 ms.
    EXPECT_DOUBLE_EQ(current_clip_offset(clock), 0) << "the hide starts fully shown";
    clock.advance(350ms);
    // Reading the offset is also what ends a finished slide: it sets the start back to 0. The next
    // check depends on this call having come first.
    EXPECT_DOUBLE_EQ(current_clip_offset(clock), 42);
    EXPECT_EQ(CLIP_ANIM_START.load(), 0u) << "seeing the end ends the slide";
}

TEST_F(VoiceBarWindowTest, AKeptRevealedBarShowsInFullWhateverThePointerDoes) {
    keep_voice_bar_revealed();
    EXPECT_FALSE(KEEP_REVEALED.load()) << "no bar, nothing to keep";

    open_voice_bar_window();
    QWidget* w = bar();
    keep_voice_bar_revealed();
    EXPECT_TRUE(test::wait_until([&] { return w->y() == int(rest.y) - 42; })) << w->y();
    on_pointer_moved(10);
    on_pointer_left();
    // The pointer has left, but a kept bar still counts as hovered.
    EXPECT_TRUE(WINDOW_HOVERED.load());
    test::wait_until([] { return false; }, 450ms);
    EXPECT_EQ(w->y(), int(rest.y) - 42) << "the pointer leaving does not hide it";
    // Closing also drops the request to keep the bar revealed, so the second half has to ask for
    // it again.
    close_voice_bar_window();

    open_voice_bar_window();
    HAS_SCREEN_BELOW = true;
    core::ManualClock clock;
    keep_voice_bar_revealed(clock);
    EXPECT_TRUE(CLIP_ANIM_EXPANDING.load());
    clock.advance(350ms);
    EXPECT_DOUBLE_EQ(current_clip_offset(clock), 0);
    // No hide may begin here: after another 350 ms the offset would be 42 instead of 0.
    on_pointer_left(clock);
    clock.advance(350ms);
    EXPECT_DOUBLE_EQ(current_clip_offset(clock), 0);
}

TEST_F(VoiceBarWindowTest, TheDriverRedrawsUntilTheSlideIsOver) {
    open_voice_bar_window();
    HAS_SCREEN_BELOW = true;
    // No clock is passed, so this slide runs in real time. 60 lies in the lower part of the
    // window, where the bar is.
    on_pointer_moved(60);
    ASSERT_NE(CLIP_ANIM_START.load(), 0u);
    // Only the bar's own drawing ends the slide, so this shows that it was redrawn after 350 ms.
    EXPECT_TRUE(test::wait_until([] { return CLIP_ANIM_START.load() == 0; }));
}

TEST_F(VoiceBarWindowTest, AnIdleBarRefreshesTwiceASecondABusyOneEveryTick) {
    core::ManualClock clock;
    EXPECT_FALSE(refresh_voice_bar_if_recording_at(clock)) << "no bar, nothing to refresh";
    open_voice_bar_window();
    // A new bar has no earlier refresh to count from, so the first one is due at once.
    EXPECT_TRUE(refresh_voice_bar_if_recording_at(clock));
    clock.advance(50ms);
    EXPECT_FALSE(refresh_voice_bar_if_recording_at(clock));
    clock.advance(449ms);
    // 50 + 449 = 499 ms since the last refresh, one short of the limit. The refused calls do not
    // restart the count, so 1 ms more is enough.
    EXPECT_FALSE(refresh_voice_bar_if_recording_at(clock));
    clock.advance(1ms);
    EXPECT_TRUE(refresh_voice_bar_if_recording_at(clock));

    voice_bar_event::VOICE_BAR_MODE = 1;
    // The clock stands still from here on, so each further refresh is due to the bar being busy
    // and not to time that has passed.
    EXPECT_TRUE(refresh_voice_bar_if_recording_at(clock));
    EXPECT_TRUE(refresh_voice_bar_if_recording_at(clock));
    voice_bar_event::VOICE_BAR_MODE = 0;
    // Any start other than 0 stands for a running slide.
    CLIP_ANIM_START = 1;
    EXPECT_TRUE(refresh_voice_bar_if_recording_at(clock)) << "sliding";
    CLIP_ANIM_START = 0;
    // Idle again at the same time, the bar falls back to the half-second rule and has to wait.
    EXPECT_FALSE(refresh_voice_bar_if_recording_at(clock));

    auto host = std::make_shared<test::FakeAudioHost>();
    host->devices = {test::fake_device("mic", "Mic")};
    host->default_device = host->devices[0];
    recorder::GlobalRecorder.set(
        std::make_shared<core::Locked<std::unique_ptr<recorder::Recorder>>>(
            recorder::Recorder::create(host)));
    // A failed ASSERT inside the lambda leaves only the lambda, so the test would go on to the
    // checks below.
    recorder::GlobalRecorder.get()->with([](auto& r) { ASSERT_TRUE(r->start(std::nullopt)); });
    EXPECT_TRUE(refresh_voice_bar_if_recording_at(clock)) << "recording";
    EXPECT_TRUE(refresh_voice_bar_if_recording_at(clock));
    // The recorder is global, so the recording is stopped here and does not run on into later
    // tests.
    recorder::GlobalRecorder.get()->with([](auto& r) { (void)r->stop_and_discard(); });
}

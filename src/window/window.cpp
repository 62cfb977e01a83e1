/*
 * Opens, slides, repaints and closes the single voice bar, whose state lives in process-wide
 * globals. Opening needs GlobalWindowState to be set; it picks a display and records whether
 * another lies below. From then on that flag decides how a reveal or hide happens: by moving the
 * window, or by a content offset that the view reads back through bar_motion. Pointer events and
 * keep_voice_bar_revealed start these slides, and closing puts the shared state back for the next
 * bar.
 */
#include "window/window.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

#include "components/voice_bar/index.h"
#include "core/process_state.h"
#include "platform/desktop.h"
#include "recorder/global.h"
#include "voice_bar_event/voice_bar_event.h"
#include "window/animation.h"

namespace sonvik::window {

namespace {

// The bar is closed while the global still exists, because closing finds the widget through it; in
// the other order the window would stay open with nothing left to reach it by.
const bool RESETS = core::register_reset([] {
    close_voice_bar_window();
    GlobalWindowState.set(nullptr);
});

// Hands out a copy of the weak pointer, so callers work on the widget outside `with` and see null
// once it has been destroyed.
QPointer<QWidget> stored_bar() {
    auto state = GlobalWindowState.get();
    if (!state)
        return nullptr;
    return state->with([](WindowState& s) { return s.voice_bar; });
}

void refresh(const QPointer<QWidget>& bar) {
    if (bar)
        bar->update();
}

// A clock at or before the epoch gives 0, which CLIP_ANIM_START takes as no slide running: the
// content then jumps to its end position instead of sliding.
uint64_t unix_ms_or_zero(const core::Clock& clock) {
    int64_t now = clock.unix_ms();
    return now > 0 ? static_cast<uint64_t>(now) : 0;
}

// Ids are positions in Qt's current screen list, so they are comparable only within the one list
// built here, not across later calls.
std::vector<Monitor> qt_screens() {
    std::vector<Monitor> screens;
    const auto all = QGuiApplication::screens();
    for (qsizetype i = 0; i < all.size(); ++i) {
        QRect g = all[i]->geometry();
        screens.push_back({static_cast<uint32_t>(i),
                           {double(g.x()), double(g.y()), double(g.width()), double(g.height())}});
    }
    return screens;
}

// The window the user works in, where the desktop can tell; none elsewhere.
std::vector<Rect> front_windows() {
    // An empty result leaves the known display unset, and the pointer's position then picks the
    // screen.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return {};
    auto frame = platform::desktop()->active_window_frame();
    if (!frame)
        return {};
    return {Rect{double(frame->x), double(frame->y), double(frame->width), double(frame->height)}};
}

core::Sender<voice_bar_event::VoiceBarAction> voice_bar_sender() {
    auto tx = voice_bar_event::GlobalVoiceBarTx.get();
    return tx ? *tx : core::Sender<voice_bar_event::VoiceBarAction>();
}

}  // namespace

bool is_voice_bar_open() {
    return !stored_bar().isNull();
}

void open_voice_bar_window() {
    auto state = GlobalWindowState.get();
    if (!state || is_voice_bar_open())
        return;
    auto tx = voice_bar_sender();

    std::vector<Monitor> screens = qt_screens();
    std::optional<uint32_t> known = display_of_front_window(front_windows(), screens);
    QPoint pointer = QCursor::pos();
    Monitor chosen = choose_screen(known, screens, pointer.x(), pointer.y());
    // Must be stored before configure_native_window, which reads it to choose the resting height.
    HAS_SCREEN_BELOW.store(has_screen_below(chosen, screens), std::memory_order_release);

    auto* bar = new components::voice_bar::VoiceBar(std::move(tx), bar_motion());
    configure_native_window(bar, chosen.frame);
    bar->show();
    state->with([&](WindowState& s) { s.voice_bar = bar; });
    bar->update();
}

void configure_native_window(QWidget* window, const Rect& screen) {
    // Nothing else here deletes the widget: closing it frees it, and the weak pointers to it turn
    // null.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_TranslucentBackground);
    // Bypassing the window manager keeps it from handing the bar the focus or pushing its
    // hidden lower part back onto the screen; the bar is also never in the task bar.
    window->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint);
    window->setFocusPolicy(Qt::NoFocus);
    bool below = HAS_SCREEN_BELOW.load(std::memory_order_acquire);
    Point rest = resting_position(screen, below);
    window->setGeometry(int(rest.x), int(rest.y), int(BAR_WIDTH), int(BAR_HEIGHT));
    NS_WINDOW_PTR.store(window, std::memory_order_release);
    REST_Y.store(rest.y, std::memory_order_release);
}

void animate_window_to_y(double y) {
    // This raw pointer can outlive its widget, so it is only compared with the weak one and never
    // dereferenced.
    QWidget* native = NS_WINDOW_PTR.load(std::memory_order_acquire);
    QPointer<QWidget> bar = stored_bar();
    // A window that is gone by now is never touched.
    if (!native || bar.data() != native)
        return;
    // One animation per bar, found again by name and owned by the bar; a second one would compete
    // with it for the same position.
    auto* slide = bar->findChild<QPropertyAnimation*>(QStringLiteral("slide"));
    if (!slide) {
        slide = new QPropertyAnimation(bar, "pos", bar);
        slide->setObjectName(QStringLiteral("slide"));
        slide->setDuration(int(SLIDE_DURATION.count()));
        slide->setEasingCurve(QEasingCurve::InOutQuad);
    }
    // Restarting from the current position lets a bar caught halfway turn round without a jump,
    // taking the full duration again.
    slide->stop();
    slide->setStartValue(bar->pos());
    slide->setEndValue(QPoint(bar->x(), int(y)));
    slide->start();
}

void drive_clip_animation_refreshes() {
    QPointer<QWidget> bar = stored_bar();
    if (!bar)
        return;
    // 25 rounds of 16 ms outlast the 350 ms slide. The bar owns its drivers: closing it ends
    // them with it.
    auto* timer = new QTimer(bar.data());
    timer->setInterval(16);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, bar, rounds = 0]() mutable {
        // current_clip_offset zeroes the start time once the slide is over, which normally ends
        // the timer; the round count stops it even when nobody asks for the offset.
        bool running = CLIP_ANIM_START.load(std::memory_order_acquire) != 0;
        if (running)
            refresh(bar);
        if (!running || ++rounds >= 25) {
            timer->stop();
            // Deletion is deferred because this lambda runs inside the timer's own signal.
            timer->deleteLater();
        }
    });
    timer->start();
}

// Reading the offset has a side effect: the first read after the end clears the start time. The
// content does not move by that, since a finished reveal gives 0 and a finished hide BAR_REVEAL,
// the same values as for a resting bar that is hovered or not.
double current_clip_offset(const core::Clock& clock) {
    ClipOffset o =
        clip_offset(HAS_SCREEN_BELOW.load(std::memory_order_acquire),
                    WINDOW_HOVERED.load(std::memory_order_acquire),
                    CLIP_ANIM_START.load(std::memory_order_acquire),
                    CLIP_ANIM_EXPANDING.load(std::memory_order_acquire), clock.unix_ms());
    if (o.finished)
        CLIP_ANIM_START.store(0, std::memory_order_release);
    return o.offset;
}

namespace {

// Shows the whole bar, sliding its content or its window; nothing when it already shows.
void reveal(const core::Clock& clock) {
    QPointer<QWidget> bar = stored_bar();
    // Testing and setting in one step lets only the first move of a hover start a slide; later
    // moves would otherwise restart it again and again.
    if (WINDOW_HOVERED.exchange(true, std::memory_order_acq_rel)) {
        refresh(bar);
        return;
    }
    if (HAS_SCREEN_BELOW.load(std::memory_order_acquire)) {
        CLIP_ANIM_EXPANDING.store(true, std::memory_order_release);
        CLIP_ANIM_START.store(unix_ms_or_zero(clock), std::memory_order_release);
        drive_clip_animation_refreshes();
    } else {
        // Measured from the stored resting edge, not the current position, so interrupted slides
        // cannot add up and push the bar too high.
        animate_window_to_y(raised_top(REST_Y.load(std::memory_order_acquire), BAR_REVEAL));
    }
    refresh(bar);
}

}  // namespace

void keep_voice_bar_revealed(const core::Clock& clock) {
    // Without this check the flag would carry over to the next bar, as opening does not clear it.
    if (!is_voice_bar_open())
        return;
    KEEP_REVEALED.store(true, std::memory_order_release);
    reveal(clock);
}

void on_pointer_moved(double y, const core::Clock& clock) {
    // At rest the content is drawn BAR_REVEAL lower, so a move just above that height is ignored
    // and one at or below it reveals the bar. A window that slides as a whole needs no such test.
    bool below = HAS_SCREEN_BELOW.load(std::memory_order_acquire);
    // Over the transparent space above the resting content the bar is not really there.
    if (below && !WINDOW_HOVERED.load(std::memory_order_acquire) && y < current_clip_offset(clock))
        return;
    reveal(clock);
}

void on_pointer_left(const core::Clock& clock) {
    QPointer<QWidget> bar = stored_bar();
    // WINDOW_HOVERED stays true here, so later moves find the bar already revealed and start no
    // new slide.
    if (KEEP_REVEALED.load(std::memory_order_acquire)) {
        refresh(bar);
        return;
    }
    // A pointer that crossed only the transparent space never set the flag, so its leaving starts
    // no hide.
    if (WINDOW_HOVERED.exchange(false, std::memory_order_acq_rel)) {
        if (HAS_SCREEN_BELOW.load(std::memory_order_acquire)) {
            CLIP_ANIM_EXPANDING.store(false, std::memory_order_release);
            CLIP_ANIM_START.store(unix_ms_or_zero(clock), std::memory_order_release);
            drive_clip_animation_refreshes();
        } else {
            animate_window_to_y(REST_Y.load(std::memory_order_acquire));
        }
    }
    refresh(bar);
}

components::voice_bar::BarMotion bar_motion() {
    return {.clip_offset = current_clip_offset,
            .pointer_moved = on_pointer_moved,
            .pointer_left = on_pointer_left};
}

bool refresh_voice_bar_if_recording_at(const core::Clock& clock) {
    QPointer<QWidget> bar = stored_bar();
    if (!bar)
        return false;
    bool recording = false;
    // No recorder set, or an empty pointer inside the global, counts as not recording.
    if (auto recorder = recorder::GlobalRecorder.get())
        recording = recorder->with(
            [](std::unique_ptr<recorder::Recorder>& r) { return r && r->is_recording(); });
    bool busy = recording || voice_bar_event::VOICE_BAR_MODE.load(std::memory_order_acquire) == 1 ||
                CLIP_ANIM_START.load(std::memory_order_acquire) != 0;
    // Busy ticks skip the idle timer and leave its time untouched, so the first idle tick after 4
    // seconds of recording is due at once.
    if (!busy) {
        const core::Clock::Instant now = clock.now();
        bool due = LAST_LED_REFRESH.with([&](std::optional<core::Clock::Instant>& last) {
            if (!idle_refresh_due(last, now))
                return false;
            // Moved on only when a refresh is due: with ticks every 100 ms, refreshes come at 0,
            // 500 and 1000 ms. Refused ticks that moved it would put the next refresh off forever.
            last = now;
            return true;
        });
        if (!due)
            return false;
    }
    refresh(bar);
    return true;
}

void refresh_voice_bar_if_recording() {
    refresh_voice_bar_if_recording_at(core::system_clock());
}

void close_voice_bar_window() {
    if (auto state = GlobalWindowState.get()) {
        // Emptied before close() and outside it, so handlers that run during closing already find
        // no open bar.
        QPointer<QWidget> bar =
            state->with([](WindowState& s) { return std::exchange(s.voice_bar, nullptr); });
        if (bar)
            bar->close();
    }
    // Cleared after close(), so that anything its handlers store is wiped too. Opening sets only
    // HAS_SCREEN_BELOW, NS_WINDOW_PTR and REST_Y afresh; a hover, pin or slide left over here
    // would show up in the next bar.
    WINDOW_HOVERED.store(false, std::memory_order_release);
    KEEP_REVEALED.store(false, std::memory_order_release);
    HAS_SCREEN_BELOW.store(false, std::memory_order_release);
    CLIP_ANIM_START.store(0, std::memory_order_release);
    CLIP_ANIM_EXPANDING.store(false, std::memory_order_release);
    NS_WINDOW_PTR.store(nullptr, std::memory_order_release);
    REST_Y.store(0.0, std::memory_order_release);
    LAST_LED_REFRESH.with([](std::optional<core::Clock::Instant>& last) { last.reset(); });
}

}  // namespace sonvik::window

/*
 * Shows one toast window at a time and closes it after a delay, unless a newer message or the
 * pointer intervenes. show_content() stores the text in the shared state, then opens a window or
 * notifies the open one, whose view reads the text back in render(). Delayed closes are not
 * cancelled: each remembers the generation it was scheduled under and does nothing if that has
 * since changed. Hovering raises the generation, and leaving raises it again and schedules a new
 * close.
 */
#include "global_toast/global_toast.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include "core/process_state.h"
#include "logger.h"
#include "ui/tokens.h"
#include "ui/window_util.h"

namespace sonvik::global_toast {

namespace {

const logger::Target LOG{"sonvik::global_toast"};

// Empty text counts as blank too. Only ASCII whitespace is looked at, so a full-width space is
// text.
bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

DisplaySize& display_size() {
    static DisplaySize size = ui::primary_display_size;
    return size;
}

// With the application as context, Qt drops the call if the application is destroyed first. With
// no application `fn` is discarded.
void qt_delay(std::chrono::milliseconds ms, std::function<void()> fn) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QTimer::singleShot(ms, app, std::move(fn));
}

Delay& delay() {
    static Delay d = qt_delay;
    return d;
}

// Stops at the maximum instead of wrapping to 0.
uint64_t next(uint64_t generation) {
    return generation == UINT64_MAX ? generation : generation + 1;
}

void init_state();

// Creates the state on first use, so a toast can be shown before init_global() has run.
template <typename F>
auto with_state(F&& f) {
    auto state = GlobalToastWindowState.get();
    if (!state) {
        init_state();
        state = GlobalToastWindowState.get();
    }
    return state->with(std::forward<F>(f));
}

QWidget* open_window() {
    auto* window =
        new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                 Qt::WindowDoesNotAcceptFocus);
    window->setObjectName("global_toast");
    // Closing deletes the window, which turns the QPointer in the state null.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setFocusPolicy(Qt::NoFocus);
    window->setFixedSize(TOAST_WIDTH, TOAST_HEIGHT);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The view renders as it is constructed, so the message must already be in the state.
    layout->addWidget(new GlobalToastView(window));
    // Without a compositor the transparent corners would show black: shape the window to the
    // rounded card.
    QPainterPath card;
    // The same radius as in paintEvent(), so that the mask follows the painted card.
    const double r = ui::rem(0.75);
    card.addRoundedRect(QRectF(0, 0, TOAST_WIDTH, TOAST_HEIGHT), r, r);
    window->setMask(QRegion(card.toFillPolygon().toPolygon()));
    window->move(origin_for(display_size()()));
    window->show();
    return window;
}

void init_state() {
    GlobalToastWindowState.set(std::make_shared<core::Locked<GlobalToastState>>());
}

// Passing nullptr to the setters restores the real display size and the Qt timer.
const bool RESETS = core::register_reset([] {
    GlobalToastWindowState.set(nullptr);
    set_display_size(nullptr);
    set_delay(nullptr);
});

}  // namespace

void init_global() {
    init_state();
}

// Centres horizontally: a display 1920 wide gives (1920 - 360) / 2 = 780.
QPoint origin_for(std::optional<QSize> display) {
    if (!display)
        return {FALLBACK_X, TOAST_TOP};
    return {(display->width() - TOAST_WIDTH) / 2, TOAST_TOP};
}

void set_display_size(DisplaySize size) {
    display_size() = size ? std::move(size) : ui::primary_display_size;
}

void set_delay(Delay d) {
    delay() = d ? std::move(d) : qt_delay;
}

void show_content(const std::string& text, const std::optional<std::string>&) {
    if (is_blank(text))
        return;
    // The handle is copied out and the window work done afterwards, since open_window() builds a
    // view that enters the same state. The raised generation voids any close still pending.
    QPointer<QWidget> handle = with_state([&](GlobalToastState& s) {
        s.content = text;
        s.generation = next(s.generation);
        return s.handle;
    });
    LOG.info("toast: {}", text);
    if (handle) {
        ui::notify_window(handle);
    } else {
        // A window that vanished without our close (the window manager closed it) leaves a
        // dead handle behind: open a new toast rather than lose the message.
        QWidget* window = open_window();
        with_state([&](GlobalToastState& s) { s.handle = window; });
    }
    // Under the pointer the toast stays open; on_mouse_exit() schedules the close instead.
    if (!with_state([](GlobalToastState& s) { return s.hovered; }))
        schedule_close();
}

void schedule_close() {
    const uint64_t generation = with_state([](GlobalToastState& s) { return s.generation; });
    // For example, a close scheduled at generation 1 finds 2 after another message and leaves the
    // toast to the later close.
    delay()(ui::TIMING.toast_close, [generation] {
        // Read directly, not through with_state(), so a late timer does not recreate a state that
        // was reset.
        auto state = GlobalToastWindowState.get();
        if (!state || QCoreApplication::closingDown())
            return;
        if (state->with([](GlobalToastState& s) { return s.generation; }) == generation)
            close();
    });
}

void close() {
    QPointer<QWidget> handle = with_state([](GlobalToastState& s) { return s.handle; });
    if (handle)
        handle->close();
    // Cleared explicitly, because delete-on-close takes effect later and the QPointer may still be
    // set here. The next message then opens a new window.
    with_state([](GlobalToastState& s) {
        s.handle = nullptr;
        s.hovered = false;
    });
}

// Runs on every mouse move as well, so only the first call of a hover raises the generation.
void on_mouse_enter() {
    with_state([](GlobalToastState& s) {
        if (s.hovered)
            return;
        s.hovered = true;
        s.generation = next(s.generation);
    });
}

void on_mouse_exit() {
    // A leave without a recorded enter changes nothing and schedules no close.
    const bool left = with_state([](GlobalToastState& s) {
        if (!s.hovered)
            return false;
        s.hovered = false;
        s.generation = next(s.generation);
        return true;
    });
    if (left)
        schedule_close();
}

QWidget* window() {
    auto state = GlobalToastWindowState.get();
    if (!state)
        return nullptr;
    return state->with([](GlobalToastState& s) { return s.handle.data(); });
}

GlobalToastView::GlobalToastView(QWidget* parent) : ui::View(parent) {
    setObjectName("global_toast_view");
    // Without tracking, moves would arrive only while a button is held.
    setMouseTracking(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(ui::rem(1), ui::rem(0.75), ui::rem(1), ui::rem(0.75));
    label_ = new QLabel(this);
    label_->setObjectName("global_toast_text");
    label_->setWordWrap(true);
    // Lets moves over the text reach the view beneath.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(label_, 0, Qt::AlignVCenter);
    render();
}

QString GlobalToastView::text() const {
    return label_->text();
}

// Font and colour are set again on each render, so they follow the current theme. With no state
// the text is empty.
void GlobalToastView::render() {
    auto state = GlobalToastWindowState.get();
    const std::string text =
        state ? state->with([](GlobalToastState& s) { return s.content; }) : std::string();
    label_->setText(QString::fromStdString(text));
    label_->setFont(ui::text_font(0.875));
    QPalette pal = label_->palette();
    pal.setColor(QPalette::WindowText, ui::c("muted.foreground"));
    label_->setPalette(pal);
}

void GlobalToastView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ui::c("border"), 1));
    p.setBrush(ui::c("background"));
    const double r = ui::rem(0.75);
    // The 1-pixel pen is centred on the outline; the half-pixel inset keeps the border inside the
    // widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
}

void GlobalToastView::mouseMoveEvent(QMouseEvent* e) {
    on_mouse_enter();
    ui::View::mouseMoveEvent(e);
}

void GlobalToastView::enterEvent(QEnterEvent* e) {
    on_mouse_enter();
    ui::View::enterEvent(e);
}

void GlobalToastView::leaveEvent(QEvent* e) {
    on_mouse_exit();
    ui::View::leaveEvent(e);
}

}  // namespace sonvik::global_toast

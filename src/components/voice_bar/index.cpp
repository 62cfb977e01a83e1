/*
 * Draws the voice bar and turns a click on its confirm button into a Confirm message. Each paint
 * asks the motion callbacks for the current slide, fits the window's shape to it, then draws the
 * pictures and the waveform shifted by that amount. The mouse handlers use the same button
 * rectangle and slide, so the clickable area follows what is drawn. While transcribing, the button
 * neither sinks nor confirms.
 */
#include "components/voice_bar/index.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include "components/voice_bar/artwork.h"
#include "components/voice_bar/screen.h"
#include "components/voice_bar/size.h"

namespace sonvik::components::voice_bar {

namespace {

using voice_bar_event::VOICE_BAR_MODE;

// Half of the body picture's 132 pixels.
constexpr double BODY_HEIGHT = 66;

bool transcribing() {
    return VOICE_BAR_MODE.load(std::memory_order_acquire) == 1;
}

// An image scaled to fit `box` with its aspect ratio kept, centred in it.
QRectF fitted(const QImage& image, const QRectF& box) {
    // The 13 x 5 LED in a 6 x 6 box becomes 6 wide and about 2.3 high, which leaves about 1.85
    // above and below.
    QSizeF size = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatio);
    return {box.x() + (box.width() - size.width()) / 2,
            box.y() + (box.height() - size.height()) / 2, size.width(), size.height()};
}

}  // namespace

// The sign test is needed because integer division rounds towards zero: -500 / 1000 is 0, which
// would count as even. Otherwise 1999 gives second 1, off, and 2000 gives second 2, on.
bool led_lit(int64_t unix_ms) {
    return unix_ms >= 0 && (unix_ms / 1000) % 2 == 0;
}

QRectF confirm_button_rect(double offset) {
    // The size is half of the 43-pixel picture, and 37.25 + 10.75 puts the centre at 48, the
    // middle of the 96-wide body.
    return {37.25, 37.25 + offset, 21.5, 21.5};
}

// The clock is kept by reference and must outlive the widget.
VoiceBar::VoiceBar(core::Sender<voice_bar_event::VoiceBarAction> tx, BarMotion motion,
                   const core::Clock& clock, QWidget* parent)
    : QWidget(parent), tx_(std::move(tx)), motion_(std::move(motion)), clock_(clock) {
    setObjectName(QStringLiteral("voice_bar"));
    // Without tracking, Qt reports moves only while a mouse button is held, and pointer_moved
    // would miss plain hovering.
    setMouseTracking(true);
    resize(int(BAR_WIDTH), int(BAR_HEIGHT));
}

double VoiceBar::clip_offset() const {
    return motion_.clip_offset ? motion_.clip_offset(clock_) : 0;
}

// Without a compositing manager the transparent parts of a window show black; shaping the
// window to the visible body keeps them see-through on every desktop.
void VoiceBar::update_mask(double offset) {
    // Only a top-level window is shaped, and only when the slide has changed. The stored offset
    // starts at -1, so a first paint at 0 still sets the mask.
    if (!isWindow() || offset == mask_offset_)
        return;
    mask_offset_ = offset;
    QPainterPath body;
    body.addRoundedRect(QRectF(0, offset, BAR_WIDTH, BODY_HEIGHT), 13, 13);
    QRegion region(body.toFillPolygon().toPolygon());
    setMask(region.intersected(rect()));
}

void VoiceBar::paintEvent(QPaintEvent*) {
    const double o = clip_offset();
    update_mask(o);
    // One reading serves both the LED and the waveform, so they show the same moment.
    const int64_t now_ms = clock_.unix_ms();

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setClipRect(QRectF(0, 0, BAR_WIDTH, BAR_HEIGHT));

    p.drawImage(QRectF(0, o, 96, BODY_HEIGHT), artwork(Artwork::BODY_IMAGE));
    const QImage& led = artwork(led_lit(now_ms) ? Artwork::LED_ON_IMAGE : Artwork::LED_OFF_IMAGE);
    p.drawImage(fitted(led, QRectF(82, 30.5 + o, 6, 6)), led);
    p.drawImage(QRectF(5.25, 5.25 + o, 85.5, 25.5), artwork(Artwork::SCREEN_IMAGE));

    screen::WaveformData frame = screen::waveform_prepaint();
    double t = now_ms >= 0 ? static_cast<double>(now_ms) / 1000.0 : 0.0;
    // The dots are small squares; antialiasing would blend their edges into the screen. It is
    // switched on again for the round button.
    p.setRenderHint(QPainter::Antialiasing, false);
    screen::waveform_paint(p, QRectF(6, 6 + o, 84, 24), frame, t);
    p.setRenderHint(QPainter::Antialiasing);

    p.drawImage(confirm_button_rect(o),
                artwork(pressed_ ? Artwork::BUTTON_PRESSED_IMAGE : Artwork::BUTTON_IMAGE));
}

void VoiceBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    bool on_button = confirm_button_rect(clip_offset()).contains(event->position());
    // Recorded even while transcribing; only the pressed look depends on the mode.
    press_on_button_ = on_button;
    if (on_button && !transcribing()) {
        pressed_ = true;
        update();
    }
}

void VoiceBar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    bool on_button = confirm_button_rect(clip_offset()).contains(event->position());
    bool click = press_on_button_ && on_button;
    // Cleared before the early return, so an old press can't turn a later release into a click.
    press_on_button_ = false;
    if (!on_button || transcribing())
        return;
    pressed_ = false;
    update();
    if (click)
        tx_.send(voice_bar_event::VoiceBarAction::Confirm);  // no receiver: nothing to do
}

void VoiceBar::mouseMoveEvent(QMouseEvent* event) {
    if (motion_.pointer_moved)
        motion_.pointer_moved(event->position().y(), clock_);
}

void VoiceBar::leaveEvent(QEvent*) {
    if (motion_.pointer_left)
        motion_.pointer_left(clock_);
}

}  // namespace sonvik::components::voice_bar

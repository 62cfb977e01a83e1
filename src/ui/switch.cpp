/*
 * Draws and drives two-state controls whose state belongs to the owner. Toggle handles mouse,
 * keyboard, label and focus ring, and asks its subclass for the indicator's size, corner radius
 * and painting. User input only emits a request with the opposite state; the picture changes when
 * the owner calls setOn.
 */
#include "ui/switch.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/icons.h"
#include "ui/tokens.h"

namespace sonvik::ui {

namespace {
constexpr int LABEL_GAP = 8;
// Room around the indicator for the focus ring: 1 px of gap, then the ring's 2 px.
constexpr int FOCUS_MARGIN = 3;
}  // namespace

Toggle::Toggle(const QString& id, QWidget* parent) : QWidget(parent) {
    setObjectName(id);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Toggle::setOn(bool on) {
    if (on_ == on)
        return;
    on_ = on;
    update();
}

void Toggle::setLabel(const QString& label) {
    if (label_ == label)
        return;
    label_ = label;
    updateGeometry();
    update();
}

QSize Toggle::sizeHint() const {
    // The margin is added on both sides, so a Switch of 36x20 without a label asks for 42x26.
    const QSize box = indicator_size() + QSize(2 * FOCUS_MARGIN, 2 * FOCUS_MARGIN);
    if (label_.isEmpty())
        return box;
    QFontMetrics fm(text_font(0.875));
    return {box.width() + LABEL_GAP + fm.horizontalAdvance(label_),
            std::max(box.height(), fm.height())};
}

void Toggle::mousePressEvent(QMouseEvent* e) {
    // An accepted press makes Qt send the matching release here; an ignored one, such as a right
    // click, goes on to the parent.
    e->setAccepted(e->button() == Qt::LeftButton && isEnabled());
}

void Toggle::mouseReleaseEvent(QMouseEvent* e) {
    // Releasing outside the widget cancels the click, so a press can be taken back by dragging
    // away.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && isEnabled())
        emit requested(!on_);
}

void Toggle::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        if (isEnabled())
            emit requested(!on_);
        // Handled even when disabled, so these keys don't travel on to the parent.
        return;
    }
    QWidget::keyPressEvent(e);
}

void Toggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.5);
    const QSize box = indicator_size();
    const QRectF indicator(FOCUS_MARGIN, (height() - box.height()) / 2.0, box.width(),
                           box.height());
    paint_indicator(p, indicator);
    // The focus shows as the buttons and inputs of the kit show it: a ring of the ring colour,
    // here around the indicator, which is all a keyboard user has to look at.
    if (hasFocus()) {
        // The 2 px pen is centred 2 px outside the indicator, so it covers 1 to 3 px and just fits
        // FOCUS_MARGIN. The radius grows by the same 2 px to keep the curves parallel.
        const double radius = indicator_radius(indicator) + 2;
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(c("ring"), 2));
        p.drawRoundedRect(indicator.adjusted(-2, -2, 2, 2), radius, radius);
    }
    if (!label_.isEmpty()) {
        p.setFont(text_font(0.875));
        p.setPen(c("foreground"));
        p.drawText(QRectF(indicator.right() + FOCUS_MARGIN + LABEL_GAP, 0, width(), height()),
                   Qt::AlignVCenter | Qt::AlignLeft, label_);
    }
}

Switch::Switch(const QString& id, QWidget* parent) : Toggle(id, parent) {}

double Switch::indicator_radius(const QRectF& box) const {
    return box.height() / 2;
}

void Switch::paint_indicator(QPainter& p, const QRectF& box) const {
    const double r = box.height() / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(isOn() ? c("primary.background") : c("switch.background"));
    p.drawRoundedRect(box, r, r);
    const double d = box.height() - 4;
    // The thumb keeps 2 px from the track. With the box at x 3 and 36 wide, d is 16 and x goes
    // from 5 when off to 39 - 2 - 16 = 21 when on.
    const double x = isOn() ? box.right() - 2 - d : box.left() + 2;
    p.setBrush(isOn() ? c("primary.foreground") : c("background"));
    p.drawEllipse(QRectF(x, box.top() + 2, d, d));
}

Checkbox::Checkbox(const QString& id, QWidget* parent) : Toggle(id, parent) {}

double Checkbox::indicator_radius(const QRectF&) const {
    return std::min(4.0, ui::radius());
}

void Checkbox::paint_indicator(QPainter& p, const QRectF& box) const {
    // Half a pixel inwards puts the 1 px outline on whole pixels and inside the box.
    const QRectF r = box.adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = indicator_radius(box);
    if (isOn()) {
        p.setPen(QPen(c("primary.background"), 1));
        p.setBrush(c("primary.background"));
        p.drawRoundedRect(r, radius, radius);
        paint_icon(p, Icon::Check, box.adjusted(2, 2, -2, -2), c("primary.foreground"));
    } else {
        // The inputs' border is too faint on a dark card for a box that is all there is to see.
        p.setPen(QPen(c("muted.foreground"), 1));
        p.setBrush(c("background"));
        p.drawRoundedRect(r, radius, radius);
    }
}

}  // namespace sonvik::ui

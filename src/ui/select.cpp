/*
 * A combo box that paints its closed state itself and reports the user's pick by value. items_
 * runs parallel to the base class's rows, so a row's index also finds the value to emit; setItems
 * replaces both together to keep them in step. The selection itself lives in currentIndex, where
 * -1 means none.
 */
#include "ui/select.h"

#include <QFontMetrics>
#include <QPainter>
#include <QSignalBlocker>
#include <QWheelEvent>

#include "ui/icons.h"
#include "ui/tokens.h"

namespace sonvik::ui {

Select::Select(const QString& id, QWidget* parent) : QComboBox(parent) {
    setObjectName(id);
    setCursor(Qt::PointingHandCursor);
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // activated comes from the user's choice, not from setCurrentIndex, and also when the current
    // row is picked again.
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(items_.size()))
            emit confirmed(items_[static_cast<size_t>(index)].value);
    });
}

void Select::setItems(const std::vector<SelectItem>& items) {
    // Read before clear() loses it. The position is kept, not the value: with row 2 selected, a
    // new list of two items leaves nothing selected.
    const std::optional<int> keep = selected();
    const QSignalBlocker block(this);
    items_ = items;
    clear();
    for (const auto& item : items_)
        addItem(item.label, item.value);
    setCurrentIndex(keep && *keep < count() ? *keep : -1);
    update();
}

void Select::setSelected(std::optional<int> index) {
    const int wanted = index && *index >= 0 && *index < count() ? *index : -1;
    if (wanted == currentIndex())
        return;
    const QSignalBlocker block(this);
    setCurrentIndex(wanted);
    update();
}

std::optional<int> Select::selected() const {
    return currentIndex() >= 0 ? std::optional<int>(currentIndex()) : std::nullopt;
}

void Select::setPlaceholder(const QString& text) {
    placeholder_ = text;
    setPlaceholderText(text);
    update();
}

void Select::setFrameless(bool frameless) {
    setFrame(!frameless);
    setProperty("frameless", frameless);
    update();
}

QSize Select::sizeHint() const {
    QFontMetrics fm(text_font(0.875));
    int text = fm.horizontalAdvance(placeholder_);
    for (const auto& item : items_)
        text = std::max(text, fm.horizontalAdvance(item.label));
    // The widest text, padding on both sides, the 16-pixel chevron and a gap before it.
    return {text + rem(0.75) * 2 + 16 + rem(0.5), rem(2)};
}

// An ignored wheel event goes on to the parent, so a page scrolls under the pointer instead of the
// selection changing.
void Select::wheelEvent(QWheelEvent* event) {
    event->ignore();
}

void Select::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.5);
    // The half-pixel inset centres the 1-pixel border on whole pixels and keeps it inside the
    // widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor bg = over(c("background"), alpha(c("secondary.background"), 0.35));
    p.setPen(hasFrame() ? QPen(hasFocus() ? c("ring") : c("input.border"), 1) : Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(r, radius(), radius());

    const int pad = rem(0.75);
    const bool none = currentIndex() < 0;
    p.setFont(text_font(0.875));
    p.setPen(none ? c("muted.foreground") : c("foreground"));
    const QRectF text_box(pad, 0, width() - 2 * pad - 16 - rem(0.25), height());
    const QString shown = none ? placeholder_ : currentText();
    p.drawText(text_box, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(p.font()).elidedText(shown, Qt::ElideRight,
                                                 static_cast<int>(text_box.width())));
    paint_icon(p, Icon::ChevronDown, QRectF(width() - pad - 16, (height() - 16) / 2.0, 16, 16),
               c("muted.foreground"));
}

}  // namespace sonvik::ui

/*
 * Paints rounded boxes from colour callbacks, and builds the error and notice boxes on top of
 * them. A paint asks the callbacks for the current colours, makes a key of what decides the look,
 * and copies the pixmap cached under that key, drawing it first if the cache has none. Child
 * widgets go into the box's column and appear over the painted background.
 */
#include "components/main_window/page_boxes.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QVBoxLayout>

#include "components/main_window/page.h"
#include "ui/tokens.h"

namespace sonvik::components::main_window {

Box::Box(QMargins padding, int gap, double radius, QWidget* parent)
    : QWidget(parent), column_(new QVBoxLayout(this)), radius_(radius) {
    column_->setContentsMargins(padding);
    column_->setSpacing(gap);
}

void Box::set_fill(Colour fill) {
    fill_ = std::move(fill);
    update();
}

void Box::set_border(Colour border) {
    border_ = std::move(border);
    update();
}

void Box::paintEvent(QPaintEvent*) {
    const QColor fill = fill_ ? fill_() : QColor();
    const QColor border = border_ ? border_() : QColor();
    // A list's cards are boxes of a few sizes and colours, painted again at every step of a
    // scroll: each look is drawn once, antialiased, and then copied.
    const qreal ratio = devicePixelRatioF();
    // The key must name every input of the drawing below, or one box would be given the look of
    // another, such as a pixmap of ratio 1 on a screen of ratio 2. A theme change gives other
    // colour values and so another key. An invalid colour counts as 0, the value of full
    // transparency, which leaves nothing visible either.
    const QString key = QStringLiteral("sonvik-box %1x%2 %3 %4 %5 %6")
                            .arg(width())
                            .arg(height())
                            .arg(radius_)
                            .arg(fill.isValid() ? fill.rgba() : 0u)
                            .arg(border.isValid() ? border.rgba() : 0u)
                            .arg(ratio);
    QPixmap look;
    if (!QPixmapCache::find(key, &look)) {
        // A box of 100x40 at ratio 2 gets a pixmap of 200x80; with the ratio set on it, the
        // painter still works in the box's own 100x40 coordinates.
        look = QPixmap(size() * ratio);
        look.setDevicePixelRatio(ratio);
        look.fill(Qt::transparent);
        QPainter q(&look);
        q.setRenderHint(QPainter::Antialiasing);
        q.setBrush(fill.isValid() ? QBrush(fill) : QBrush(Qt::NoBrush));
        q.setPen(border.isValid() ? QPen(border, 1) : QPen(Qt::NoPen));
        // Moving in by half the pen's width keeps the whole border inside the pixmap; on the bare
        // rectangle its outer half would be cut off.
        q.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
        q.end();
        QPixmapCache::insert(key, look);
    }
    QPainter p(this);
    p.drawPixmap(0, 0, look);
}

// Gives back a callback, so the colour is looked up at paint time. It keeps only the pointer, so
// `key` must outlive the box, as a string literal does.
Box::Colour token(const char* key, double f) {
    return [key, f] { return ui::alpha(ui::c(key), f); };
}

ErrorBox::ErrorBox(const QString& id, QWidget* parent)
    : Box(QMargins(ui::rem(0.75), ui::rem(0.5), ui::rem(0.75), ui::rem(0.5)), 0, ui::rem(0.375),
          parent) {
    setObjectName(id);
    set_fill([] { return ui::fixed::ERROR_BOX_BACKGROUND; });
    text_ = new QLabel(this);
    text_->setObjectName(id + "-text");
    text_->setWordWrap(true);
    text_->setFont(ui::text_font(0.875));
    QPalette pal = text_->palette();
    pal.setColor(QPalette::WindowText, ui::fixed::ERROR_BOX_TEXT);
    text_->setPalette(pal);
    column()->addWidget(text_);
    hide();
}

// Only nullopt hides the box; an empty string shows it without text.
void ErrorBox::set_message(const std::optional<std::string>& message) {
    text_->setText(message ? QString::fromStdString(*message) : QString());
    setVisible(message.has_value());
}

// isHidden is about the box's own flag, so the message is still returned while the page around it
// is not on screen.
QString ErrorBox::message() const {
    return isHidden() ? QString() : text_->text();
}

Box* notice_box(const QString& id, const QString& text) {
    auto* box =
        new Box(QMargins(ui::rem(1), ui::rem(1.5), ui::rem(1), ui::rem(1.5)), 0, ui::rem(0.5));
    box->setObjectName(id);
    box->set_fill(token("secondary.background"));
    box->set_border(token("border"));
    auto* label = new ThemedLabel(text, 0.875, QFont::Normal, "muted.foreground");
    label->setWordWrap(true);
    box->column()->addWidget(label);
    return box;
}

}  // namespace sonvik::components::main_window

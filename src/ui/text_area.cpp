/*
 * A plain text edit of fixed height with a clear button laid over its top right corner. Each text
 * change passes through one textChanged handler, which shows or hides the button and emits
 * `changed` unless setValue is the one writing.
 */
#include "ui/text_area.h"

#include <cmath>

#include <QGraphicsOpacityEffect>
#include <QStyle>
#include <QToolButton>

#include "ui/tokens.h"

namespace sonvik::ui {

TextArea::TextArea(const QString& id, int visible_lines, QWidget* parent)
    : QPlainTextEdit(parent), visible_lines_(std::max(1, visible_lines)) {
    setObjectName(id);
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    clear_ = new QToolButton(this);
    clear_->setObjectName(id + "-clear");
    clear_->setIcon(style()->standardIcon(QStyle::SP_LineEditClearButton));
    clear_->setCursor(Qt::ArrowCursor);
    clear_->setAutoRaise(true);
    // The button takes no focus of its own; the click handler hands it to the text field.
    clear_->setFocusPolicy(Qt::NoFocus);
    clear_->setStyleSheet("QToolButton{border:none;background:transparent;padding:0;}");
    clear_->setIconSize(QSize(rem(0.875), rem(0.875)));
    // As faint as the single-line inputs' clear button.
    auto* faint = new QGraphicsOpacityEffect(clear_);
    faint->setOpacity(0.35);
    clear_->setGraphicsEffect(faint);
    clear_->hide();
    // The clear button empties the field as an edit of the user's would.
    connect(clear_, &QToolButton::clicked, this, [this] {
        clear();
        setFocus();
    });
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        clear_->setVisible(!toPlainText().isEmpty());
        if (!setting_)
            emit changed(toPlainText());
    });
    // Keeps the text from running under the clear button.
    setViewportMargins(0, 0, rem(1.25), 0);
}

void TextArea::setValue(const QString& value) {
    // Skipping an equal value keeps the cursor and undo history, which setPlainText would reset,
    // when the owner renders back what was just typed.
    if (toPlainText() == value)
        return;
    // setPlainText emits textChanged before it returns, so the flag must be set around the call.
    setting_ = true;
    setPlainText(value);
    setting_ = false;
}

QSize TextArea::sizeHint() const {
    const int lines = fontMetrics().lineSpacing() * visible_lines_;
    const QMargins m = contentsMargins();
    // Room for the document's own margin above and below the lines, and the frame.
    const int doc = static_cast<int>(std::ceil(2 * document()->documentMargin()));
    return {QPlainTextEdit::sizeHint().width(),
            lines + m.top() + m.bottom() + doc + 2 * frameWidth() + rem(0.25)};
}

void TextArea::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    place_clear_button();
}

void TextArea::place_clear_button() {
    const int side = rem(1);
    const QRect inner = contentsRect();
    // QRect::right() is the last pixel inside, hence the + 1. If side were 16 and the gap 4, a
    // right() of 199 gives x 180, and the button ends at 195 with 4 px left.
    clear_->setGeometry(inner.right() - side - rem(0.25) + 1, inner.top() + rem(0.25), side, side);
}

}  // namespace sonvik::ui

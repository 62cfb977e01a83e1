/*
 * Wraps text to the widget's width, stops at a line limit and paints the resulting lines.
 * Measuring and painting both go through lay_out, which keeps its results by width, so the height
 * reported and the lines drawn agree. The width is the only key: a change of text, font or line
 * limit must call forget_lines before the geometry is asked for again.
 */
#include "ui/clamped_label.h"

#include <algorithm>

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include "ui/tokens.h"

namespace sonvik::ui {

ClampedLabel::ClampedLabel(const QString& text, int max_lines, QWidget* parent)
    : QWidget(parent), text_(text), max_lines_(std::max(1, max_lines)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedLabel::setText(const QString& text) {
    if (text_ == text)
        return;
    text_ = text;
    forget_lines();
    updateGeometry();
    update();
}

void ClampedLabel::setMaxLines(int lines) {
    max_lines_ = std::max(1, lines);
    forget_lines();
    updateGeometry();
    update();
}

// Only the pointer is kept, so the string must outlive its use here, as a literal does. Colour
// does not affect wrapping, so the kept lines stay.
void ClampedLabel::setColorToken(const char* token) {
    token_ = token;
    update();
}

void ClampedLabel::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment & Qt::AlignHorizontal_Mask;
    update();
}

void ClampedLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        forget_lines();
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void ClampedLabel::forget_lines() {
    for (Kept& kept : kept_)
        kept.width = -1;
}

const ClampedLabel::Laid& ClampedLabel::lay_out(int width) const {
    for (const Kept& kept : kept_)
        if (kept.width == width)
            return kept.laid;
    // Replacement goes by order of filling, not of use: widths 200, 300 and 400 asked in turn
    // leave 300 and 400 kept. The result is a reference into the slot, which a later miss may
    // overwrite.
    Kept& kept = kept_[older_];
    older_ = 1 - older_;
    kept.width = width;
    kept.laid = {};
    Laid& laid = kept.laid;
    if (text_.isEmpty() || width <= 0)
        return laid;
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // With a limit of 3, this holds once two lines are stored, so the third takes all that
        // remains.
        if (static_cast<int>(laid.lines.size()) == max_lines_ - 1) {
            // The last allowed line takes the rest of the text, elided.
            const QString rest = text_.mid(line.textStart());
            QFontMetrics fm(font());
            const QString elided =
                fm.elidedText(QString(rest).replace('\n', ' '), Qt::ElideRight, width);
            laid.clamped = elided != rest;
            laid.lines.push_back(elided);
            break;
        }
        laid.lines.push_back(text_.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return laid;
}

bool ClampedLabel::isClamped() const {
    return lay_out(width()).clamped;
}

int ClampedLabel::heightForWidth(int width) const {
    // A layout asks at the width it has, which may be more than the label takes.
    const Laid& laid = lay_out(std::clamp(width, minimumWidth(), maximumWidth()));
    // Empty text has no lines and so a height of 0, though minimumSizeHint still asks for one
    // line.
    return static_cast<int>(laid.lines.size()) * QFontMetrics(font()).lineSpacing();
}

QSize ClampedLabel::sizeHint() const {
    // A text 250 pixels wide asks for 251; one of 900 asks for 400 and wraps.
    const int w = std::min(QFontMetrics(font()).horizontalAdvance(text_) + 1, 400);
    return {w, heightForWidth(w)};
}

QSize ClampedLabel::minimumSizeHint() const {
    return {0, QFontMetrics(font()).lineSpacing()};
}

void ClampedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(c(token_));
    const QFontMetrics fm(font());
    int y = fm.ascent();
    for (const QString& line : lay_out(width()).lines) {
        // A 120-pixel line in a width of 200 leaves 80 free: it starts at 40 when centred, at 80
        // when right-aligned.
        const int free = std::max(0, width() - fm.horizontalAdvance(line));
        const int x = alignment_ & Qt::AlignHCenter ? free / 2
                      : alignment_ & Qt::AlignRight ? free
                                                    : 0;
        p.drawText(x, y, line);
        y += fm.lineSpacing();
    }
}

}  // namespace sonvik::ui

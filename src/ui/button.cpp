/*
 * Draws a push button entirely by itself, from the theme's colour and size tokens. The setters
 * only store state and schedule a repaint; those that change the measurements also tell the
 * layout. sizeHint and paintEvent each work out the icon size, gap and text width, so a change to
 * one of these measures has to be made in both.
 */
#include "ui/button.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "ui/tokens.h"

namespace sonvik::ui {

Button::Button(const QString& id, const QString& label, Style style, Icon icon, QWidget* parent)
    : QAbstractButton(parent), style_(style), icon_(icon) {
    setObjectName(id);
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    // A fixed policy makes the size hint the size a layout gives, which is why setters that alter
    // the hint must call updateGeometry.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Button::setButtonStyle(Style style) {
    if (style_ == style)
        return;
    // Style affects colours alone, not the size hint, so a repaint is enough.
    style_ = style;
    update();
}

void Button::setIconKind(Icon icon) {
    if (icon_ == icon)
        return;
    icon_ = icon;
    updateGeometry();
    update();
}

void Button::setSelected(bool selected) {
    if (selected_ == selected)
        return;
    selected_ = selected;
    update();
}

void Button::setSmall(bool small) {
    if (small_ == small)
        return;
    small_ = small;
    updateGeometry();
    update();
}

// Adds up padding on both sides, text and icon, with a gap only when both are present. A normal
// button with an icon and 50 px of text is 2 * rem(0.75) + 50 + 16 + rem(0.375) wide.
QSize Button::sizeHint() const {
    const QFont f = font_for(small_);
    const int height = small_ ? rem(1.5) : rem(2);
    const int pad = small_ ? rem(0.5) : rem(0.75);
    const int icon = small_ ? 14 : 16;
    int width = 2 * pad;
    if (!text().isEmpty())
        width += QFontMetrics(f).horizontalAdvance(text());
    if (icon_ != Icon::None)
        width += icon + (text().isEmpty() ? 0 : rem(0.375));
    // An icon without text drops the padded sum and becomes a square of the button's height.
    if (text().isEmpty() && icon_ != Icon::None)
        width = height;
    return {width, height};
}

// Measuring and painting both take their font from here, so the text fits the width reserved for
// it.
QFont Button::font_for(bool small) {
    return text_font(small ? 0.75 : 0.875, QFont::Medium);
}

void Button::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool hover = hovered_ && isEnabled();
    const bool down = isDown();
    // Zero alpha stands for "no fill" and "no border" here, and the hover and outline steps below
    // test for it.
    QColor bg(Qt::transparent), fg = c("foreground"), border(Qt::transparent);
    switch (style_) {
        case Style::Default:
            bg = c("secondary.background");
            fg = c("secondary.foreground");
            break;
        case Style::Primary:
            bg = c("primary.background");
            fg = c("primary.foreground");
            break;
        case Style::Outline:
            border = c("input.border");
            break;
        case Style::Ghost:
            break;
        case Style::Danger:
            bg = c("danger.background");
            fg = c("danger.foreground");
            break;
    }
    // Primary and danger buttons carry their meaning in their colour; "selected" marks the
    // quieter styles only.
    if (selected_ && style_ != Style::Primary && style_ != Style::Danger) {
        bg = c("secondary.background");
        // A grey fill alone hardly differs from white: the outline takes the primary colour.
        if (style_ == Style::Outline)
            border = c("primary.background");
    }
    // Pressed wins over hovered wherever both hold. A style without a fill is blended over the
    // theme's background, as there is no colour of its own to tint.
    if (hover || down) {
        const QColor base = bg.alpha() == 0 ? c("background") : bg;
        if (style_ == Style::Outline || style_ == Style::Ghost)
            bg = over(base, alpha(c("secondary.background"), down ? 1.0 : 0.9));
        else
            bg = over(base, alpha(c("foreground"), down ? 0.14 : 0.08));
        // Replaces the tint just computed: filled buttons start again from their own colour, at
        // 0.9 opacity hovered or 0.8 pressed, over the theme's background.
        if (style_ == Style::Primary || style_ == Style::Danger)
            bg = over(c("background"), alpha(style_ == Style::Primary ? c("primary.background")
                                                                      : c("danger.background"),
                                             down ? 0.8 : 0.9));
    }
    // Set before anything is drawn, so fill, border, icon and text all fade together.
    if (!isEnabled())
        p.setOpacity(0.5);

    // A 1 px pen is centred on its path, so the half-pixel inset makes the border cover exactly
    // the outermost pixel row instead of being half cut off.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = ui::radius();
    p.setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(r, radius, radius);
    if (hasFocus() && focusPolicy() != Qt::NoFocus) {
        p.setBrush(Qt::NoBrush);
        if (style_ == Style::Primary || style_ == Style::Danger) {
            // A ring of the ring colour would vanish against a dark fill: a filled button
            // shows its focus as a line of its text colour just inside its edge.
            // Two whole pixels wide, on the pixel grid, so that no edge of it is faint.
            const double inset = 3;
            p.setPen(QPen(fg, 2));
            // The 2 px line centred 3 px inside covers the pixels from 2 to 4. The corner radius
            // shrinks by the same inset to stay parallel to the edge, and is held at zero for
            // radii below 3.
            p.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset),
                              std::max(0.0, radius - inset), std::max(0.0, radius - inset));
        } else {
            p.setPen(QPen(c("ring"), 2));
            // Now 1 px inside the widget, the 2 px ring covers 0 to 2 and is not clipped.
            p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        }
    }

    const QFont f = font_for(small_);
    const int icon = small_ ? 14 : 16;
    const int gap = rem(0.375);
    const int text_width = text().isEmpty() ? 0 : QFontMetrics(f).horizontalAdvance(text());
    const int content = text_width + (icon_ != Icon::None ? icon + (text_width ? gap : 0) : 0);
    // Centres icon and text as one block: 60 px of content in a 100 px button starts at 20.
    // Content wider than the button starts at 0, so it is the end that gets cut off, not the icon
    // or the first letters.
    double x = (width() - std::min(content, width())) / 2.0;
    if (icon_ != Icon::None) {
        paint_icon(p, icon_, QRectF(x, (height() - icon) / 2.0, icon, icon), fg);
        x += icon + (text_width ? gap : 0);
    }
    if (text_width) {
        p.setFont(f);
        p.setPen(fg);
        p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
}

void Button::enterEvent(QEnterEvent* e) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(e);
}

void Button::leaveEvent(QEvent* e) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(e);
}

}  // namespace sonvik::ui

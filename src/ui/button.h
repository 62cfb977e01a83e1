/*
 * A button that paints itself and holds its look in a style, an icon and three flags.
 * QAbstractButton supplies the pressing and the clicked signal but leaves paintEvent pure virtual,
 * so the drawing has to come from here.
 */
#pragma once

#include <QAbstractButton>
#include <QString>

#include "ui/icons.h"

namespace sonvik::ui {

// A button drawn from the theme's tokens. The element id is the object name.
class Button : public QAbstractButton {
    Q_OBJECT
public:
    enum class Style { Default, Primary, Outline, Ghost, Danger };

    Button(const QString& id, const QString& label, Style style = Style::Default,
           Icon icon = Icon::None, QWidget* parent = nullptr);

    void setButtonStyle(Style style);
    Style buttonStyle() const { return style_; }
    void setIconKind(Icon icon);
    Icon iconKind() const { return icon_; }
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    void setSmall(bool small);
    bool isSmall() const { return small_; }
    bool isHovered() const { return hovered_; }

    QSize sizeHint() const override;
    // The minimum equals the preferred size, so a layout short of room does not squeeze the button
    // below its hint.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    static QFont font_for(bool small);

    Style style_;
    Icon icon_;
    bool selected_ = false;
    bool small_ = false;
    bool hovered_ = false;
};

}  // namespace sonvik::ui

/*
 * Draws each icon as outlines from fixed grid coordinates, scaled and centred into the box it is
 * given. Open strokes gather in one path that is drawn at the end, while closed shapes such as the
 * circle and the rounded sheet go straight to the painter. The painter's state is saved and
 * restored around it all, so the caller's pen and brush survive.
 */
#include "ui/icons.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

namespace sonvik::ui {

void paint_icon(QPainter& painter, Icon icon, const QRectF& box, const QColor& color) {
    if (icon == Icon::None)
        return;
    const double side = std::min(box.width(), box.height());
    // Icons are drawn on a 24-unit grid, like the usual stroke icon sets.
    const double s = side / 24.0;
    // A 40 by 24 box at 0,0 gives a side of 24 and an origin of 8,0, which centres the icon.
    const QPointF origin(box.center().x() - side / 2, box.center().y() - side / 2);
    auto p = [&](double x, double y) { return origin + QPointF(x * s, y * s); };

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke scales with the icon but stays at least 1 wide: a side of 48 gives 4, and below
    // 12 the minimum takes over.
    QPen pen(color, std::max(1.0, 2.0 * s), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // Without this, the caller's brush would fill the shapes, open paths included.
    painter.setBrush(Qt::NoBrush);
    QPainterPath path;
    switch (icon) {
        case Icon::None:
            break;
        case Icon::Info:
            painter.drawEllipse(QRectF(p(2, 2), p(22, 22)));
            path.moveTo(p(12, 16));
            path.lineTo(p(12, 11));
            path.moveTo(p(12, 8));
            // A segment this short shows as a dot, because the round caps give it its size.
            path.lineTo(p(12.01, 8));
            break;
        case Icon::ArrowLeft:
            path.moveTo(p(19, 12));
            path.lineTo(p(5, 12));
            path.moveTo(p(12, 19));
            path.lineTo(p(5, 12));
            path.lineTo(p(12, 5));
            break;
        case Icon::ChevronDown:
            path.moveTo(p(6, 9));
            path.lineTo(p(12, 15));
            path.lineTo(p(18, 9));
            break;
        case Icon::ChevronRight:
            path.moveTo(p(9, 6));
            path.lineTo(p(15, 12));
            path.lineTo(p(9, 18));
            break;
        case Icon::FolderOpen:
            path.moveTo(p(6, 14));
            path.lineTo(p(7.5, 11));
            path.lineTo(p(22, 11));
            path.lineTo(p(19, 19));
            path.lineTo(p(4, 19));
            path.lineTo(p(4, 5));
            path.lineTo(p(9, 5));
            path.lineTo(p(11, 7));
            path.lineTo(p(18, 7));
            path.lineTo(p(18, 11));
            break;
        case Icon::Clear:
            path.moveTo(p(18, 6));
            path.lineTo(p(6, 18));
            path.moveTo(p(6, 6));
            path.lineTo(p(18, 18));
            break;
        case Icon::Copy:
            painter.drawRoundedRect(QRectF(p(8, 8), p(22, 22)), 2 * s, 2 * s);
            path.moveTo(p(4, 16));
            path.lineTo(p(4, 4));
            path.lineTo(p(16, 4));
            break;
        case Icon::Check:
            path.moveTo(p(20, 6));
            path.lineTo(p(9, 17));
            path.lineTo(p(4, 12));
            break;
    }
    painter.drawPath(path);
    painter.restore();
}

}  // namespace sonvik::ui

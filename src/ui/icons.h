#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace sonvik::ui {

enum class Icon {
    None,
    Info,
    ArrowLeft,
    ChevronDown,
    ChevronRight,
    FolderOpen,
    Clear,
    Copy,
    Check
};

// Draws `icon` as strokes of `color` inside `box` (square icons; the box's shorter side counts).
void paint_icon(QPainter& painter, Icon icon, const QRectF& box, const QColor& color);

}  // namespace sonvik::ui

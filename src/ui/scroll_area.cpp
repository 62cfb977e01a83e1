/*
 * Sets up a scroll area that resizes its content with the viewport and leaves its own background
 * unpainted.
 */
#include "ui/scroll_area.h"

namespace sonvik::ui {

ScrollArea::ScrollArea(const QString& id, QWidget* parent) : QScrollArea(parent) {
    setObjectName(id);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
}

}  // namespace sonvik::ui

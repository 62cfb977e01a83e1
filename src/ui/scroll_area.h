#pragma once

#include <QScrollArea>
#include <QString>

namespace sonvik::ui {

// A frameless vertical scroll container on the window's own background.
class ScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit ScrollArea(const QString& id, QWidget* parent = nullptr);
};

}  // namespace sonvik::ui

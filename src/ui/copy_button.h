#pragma once

#include <QString>
#include <QTimer>

#include "ui/button.h"

namespace sonvik::ui {

// A small ghost button that puts its value on the clipboard and shows a tick for a moment.
class CopyButton : public Button {
    Q_OBJECT
public:
    explicit CopyButton(const QString& id, QWidget* parent = nullptr);

    void setValue(const QString& value) { value_ = value; }
    const QString& value() const { return value_; }

signals:
    void copied();

private:
    QString value_;
    QTimer reset_;
};

}  // namespace sonvik::ui

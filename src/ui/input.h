#pragma once

#include <QLineEdit>
#include <QString>

namespace sonvik::ui {

// A single-line input. `changed` follows the user's edits only; setValue (the render) changes
// the text without it.
class Input : public QLineEdit {
    Q_OBJECT
public:
    explicit Input(const QString& id, QWidget* parent = nullptr);

    void setValue(const QString& value);
    // Shows dots in place of the characters.
    void setMasked(bool masked);
    bool isMasked() const { return echoMode() == QLineEdit::Password; }

    QSize sizeHint() const override;

signals:
    void changed(const QString& text);
};

}  // namespace sonvik::ui

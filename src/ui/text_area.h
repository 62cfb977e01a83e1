#pragma once

#include <QPlainTextEdit>
#include <QString>

class QToolButton;

namespace sonvik::ui {

// A multi-line input for values kept one a line, with a clear button that shows while it
// holds text. `changed` follows the user's edits only; setValue (the render) changes the text
// without it.
class TextArea : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TextArea(const QString& id, int visible_lines = 3, QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    void setValue(const QString& value);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void changed(const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place_clear_button();

    int visible_lines_;
    bool setting_ = false;
    QToolButton* clear_;
};

}  // namespace sonvik::ui

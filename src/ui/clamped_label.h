#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace sonvik::ui {

// Wrapped text cut after a number of lines, the last one ending in "…" when text was cut.
class ClampedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ClampedLabel(const QString& text = {}, int max_lines = 3, QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setMaxLines(int lines);
    // A theme token for the text colour ("foreground" by default).
    void setColorToken(const char* token);
    bool isClamped() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    struct Laid {
        std::vector<QString> lines;
        bool clamped = false;
    };
    Laid lay_out(int width) const;

    QString text_;
    int max_lines_;
    const char* token_ = "foreground";
};

}  // namespace sonvik::ui

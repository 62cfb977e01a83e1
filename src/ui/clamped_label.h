#pragma once

#include <array>
#include <vector>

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
    // Where each line stands across the width: left (the default), centred or right.
    void setAlignment(Qt::Alignment alignment);
    bool isClamped() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    struct Laid {
        std::vector<QString> lines;
        bool clamped = false;
    };
    // The lines at a width, kept for the last two widths asked (the size hint's and the
    // widget's own): layouts ask for the height at the same width again and again, and every
    // paint needs the lines.
    const Laid& lay_out(int width) const;
    void forget_lines();

    struct Kept {
        int width = -1;
        Laid laid;
    };
    mutable std::array<Kept, 2> kept_;
    mutable size_t older_ = 0;
    QString text_;
    int max_lines_;
    const char* token_ = "foreground";
    Qt::Alignment alignment_ = Qt::AlignLeft;
};

}  // namespace sonvik::ui

#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;
class QScrollArea;

namespace sonvik::ui {

// A tooltip with rich content, at most 560x320, that scrolls when the content is longer. It
// stays open while the pointer is on its anchor or on the tooltip itself, so it can be
// scrolled.
class RichTooltip : public QWidget {
    Q_OBJECT
public:
    explicit RichTooltip(QWidget* parent = nullptr);

    // Shows the tooltip whenever the pointer rests on `anchor`; it dies with the anchor.
    static RichTooltip* attach(QWidget* anchor, const QString& rich_text);

    void setText(const QString& rich_text);
    QString text() const;
    // Opens below `anchor` (above it when there is no room below).
    void showFor(QWidget* anchor);

    static constexpr QSize MAX_SIZE{560, 320};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    void hide_soon();
    void retheme();

    QScrollArea* scroll_;
    QLabel* label_;
    QPointer<QWidget> anchor_;
    QTimer hide_timer_;
    bool over_anchor_ = false;
    bool over_self_ = false;
};

}  // namespace sonvik::ui

#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QTextEdit;

namespace sonvik::ui {

// A tooltip with rich content, at most 560x320, that scrolls when the content is longer and
// breaks a word that is wider than a line (an address, a long run of letters) so that all of
// it shows. It opens once the pointer has rested on its anchor for a moment, not while the
// content under the pointer is scrolling, and stays open while the pointer is on its anchor or
// on the tooltip itself, so it can be scrolled.
class RichTooltip : public QWidget {
    Q_OBJECT
public:
    explicit RichTooltip(QWidget* parent = nullptr);

    // Shows the tooltip whenever the pointer rests on `anchor`; it dies with the anchor.
    static RichTooltip* attach(QWidget* anchor, const QString& rich_text);

    void setText(const QString& rich_text);
    // Plain text: its line breaks and runs of spaces kept.
    void setPlainText(const QString& text);
    // The text as it reads, without markup.
    QString text() const;
    // Opens below `anchor` (above it when there is no room below).
    void showFor(QWidget* anchor);
    // Closes it and forgets a pending opening: what it showed is no longer under the pointer.
    void dismiss();

    static constexpr QSize MAX_SIZE{560, 320};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    void hide_soon();
    void retheme();

    QTextEdit* view_;
    QPointer<QWidget> anchor_;
    QTimer show_timer_;
    QTimer hide_timer_;
    bool over_anchor_ = false;
    bool over_self_ = false;
};

}  // namespace sonvik::ui

#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

class QVBoxLayout;

namespace sonvik::ui {

struct Notification {
    // One notification per identity is shown; a push with the same identity replaces it.
    QString identity;
    QString text;
    QString title;
    // Off: it stays until closed by identity.
    bool autohide = true;
    int max_width = 420;
};

// The root of a window: its content, and above it a layer of notifications 16 px from the
// top, centred, 12 px apart, hidden while there are none.
class WindowRoot : public QWidget {
    Q_OBJECT
public:
    explicit WindowRoot(QWidget* parent = nullptr);

    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

    void push(const Notification& notification);
    // Closes every notification of that identity.
    void close(const QString& identity);
    using QWidget::close;

    std::vector<Notification> notifications() const;
    QWidget* notificationLayer() const { return layer_; }

    // The window root that holds `widget`, if any.
    static WindowRoot* of(QWidget* widget);

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    struct Shown {
        Notification notification;
        QWidget* card;
        quint64 serial;
    };
    void place_layer();
    QWidget* make_card(const Notification& n);

    QVBoxLayout* content_layout_;
    QPointer<QWidget> content_;
    QWidget* layer_;
    QVBoxLayout* layer_layout_;
    std::vector<Shown> shown_;
    quint64 serial_ = 0;
};

}  // namespace sonvik::ui

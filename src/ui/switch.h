#pragma once

#include <QString>
#include <QWidget>

namespace sonvik::ui {

// A two-state control that does not change by itself: a click emits `requested` with the
// opposite state, and the owner's render calls setOn with what is true.
class Toggle : public QWidget {
    Q_OBJECT
public:
    Toggle(const QString& id, QWidget* parent);

    void setOn(bool on);
    bool isOn() const { return on_; }
    void setLabel(const QString& label);
    const QString& label() const { return label_; }

    QSize sizeHint() const override;

signals:
    void requested(bool on);

protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void paintEvent(QPaintEvent*) override;
    virtual QSize indicator_size() const = 0;
    virtual void paint_indicator(QPainter& painter, const QRectF& box) const = 0;
    virtual double indicator_radius(const QRectF& box) const = 0;

private:
    bool on_ = false;
    QString label_;
};

// Track 36x20 with a round thumb, with room for the focus ring around it.
class Switch : public Toggle {
    Q_OBJECT
public:
    explicit Switch(const QString& id, QWidget* parent = nullptr);

protected:
    QSize indicator_size() const override { return {36, 20}; }
    void paint_indicator(QPainter& painter, const QRectF& box) const override;
    double indicator_radius(const QRectF& box) const override;
};

// A 16x16 box with a tick, with room for the focus ring around it.
class Checkbox : public Toggle {
    Q_OBJECT
public:
    explicit Checkbox(const QString& id, QWidget* parent = nullptr);

protected:
    QSize indicator_size() const override { return {16, 16}; }
    void paint_indicator(QPainter& painter, const QRectF& box) const override;
    double indicator_radius(const QRectF& box) const override;
};

}  // namespace sonvik::ui

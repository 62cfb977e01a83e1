#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QColor>
#include <QMargins>
#include <QWidget>

class QLabel;
class QVBoxLayout;

// Boxes the section pages draw their cards, notices and errors in.
namespace sonvik::components::main_window {

// A column inside a rounded box. Fill and border are asked for at every paint, so a theme
// change shows at once; an invalid colour draws nothing.
class Box : public QWidget {
public:
    using Colour = std::function<QColor()>;

    Box(QMargins padding, int gap, double radius, QWidget* parent = nullptr);

    void set_fill(Colour fill);
    void set_border(Colour border);
    QVBoxLayout* column() const { return column_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* column_;
    double radius_;
    Colour fill_;
    Colour border_;
};

// A colour of the theme, with its opacity multiplied by `f`.
Box::Colour token(const char* key, double f = 1.0);

// The red box every page shows a failed operation in; hidden while there is no message.
class ErrorBox : public Box {
public:
    explicit ErrorBox(const QString& id, QWidget* parent = nullptr);
    void set_message(const std::optional<std::string>& message);
    QString message() const;

private:
    QLabel* text_;
};

// The bordered grey box of an empty list, with its text.
Box* notice_box(const QString& id, const QString& text);

}  // namespace sonvik::components::main_window

#pragma once

#include <optional>
#include <vector>

#include <QComboBox>
#include <QString>

namespace sonvik::ui {

struct SelectItem {
    QString label;
    QString value;
};

// A drop-down list whose closed face is drawn from the theme. Choosing an entry emits
// `confirmed` with its value once; the owner's render sets what is selected.
class Select : public QComboBox {
    Q_OBJECT
public:
    explicit Select(const QString& id, QWidget* parent = nullptr);

    void setItems(const std::vector<SelectItem>& items);
    const std::vector<SelectItem>& items() const { return items_; }
    // None shows the placeholder.
    void setSelected(std::optional<int> index);
    std::optional<int> selected() const;
    void setPlaceholder(const QString& text);
    // Without a frame the face is only the blended background.
    void setFrameless(bool frameless);

    QSize sizeHint() const override;

signals:
    void confirmed(const QString& value);

protected:
    void paintEvent(QPaintEvent*) override;
    // A closed select leaves the wheel to the page around it: Qt would step through the
    // entries and report each step as a choice.
    void wheelEvent(QWheelEvent* event) override;

private:
    std::vector<SelectItem> items_;
    QString placeholder_;
};

}  // namespace sonvik::ui

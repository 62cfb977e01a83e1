#pragma once

#include <functional>
#include <vector>

#include <QAbstractScrollArea>
#include <QString>

namespace sonvik::ui {

// A list of many rows of one fixed height that keeps widgets only for the rows in view.
// The factory fills row `index`: it gets a widget of a row that scrolled away (or nullptr)
// and returns the widget to show, usually the one it got. Widgets of rows that scrolled away
// wait hidden for the next rows that come into view, so scrolling builds no new ones.
class VirtualList : public QAbstractScrollArea {
    Q_OBJECT
public:
    using RowFactory = std::function<QWidget*(int index, QWidget* recycled, QWidget* parent)>;

    explicit VirtualList(const QString& id, QWidget* parent = nullptr);

    void setCount(int count);
    int count() const { return count_; }
    void setItemHeight(int height);
    int itemHeight() const { return item_height_; }
    void setRowFactory(RowFactory factory);
    void scrollToTop();
    void scrollToIndex(int index);
    // Fills the visible rows again (the data behind them changed).
    void refresh();

    // The rows now shown, first to last; empty when there are none.
    std::pair<int, int> shownRange() const { return {first_, last_}; }
    QWidget* rowWidget(int index) const;

signals:
    void rangeShown(int first, int last);

protected:
    void resizeEvent(QResizeEvent*) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void layout_rows(bool refill);
    void put_aside(QWidget* widget);

    int count_ = 0;
    int item_height_ = 40;
    RowFactory factory_;
    struct Row {
        int index;
        QWidget* widget;
    };
    std::vector<Row> rows_;
    std::vector<QWidget*> spare_;
    int first_ = 0;
    int last_ = -1;
};

}  // namespace sonvik::ui

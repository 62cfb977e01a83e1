#pragma once

#include <functional>
#include <vector>

#include <QAbstractScrollArea>
#include <QPointer>
#include <QString>

namespace sonvik::ui {

// A list of many rows that keeps widgets only for the rows in view. Rows are of one height, or,
// when the list measures them, each as tall as its widget wants at the list's width; a row
// not built yet counts with the item height until it comes into view.
// The factory fills row `index`: it gets a widget of a row that scrolled away (or nullptr)
// and returns the widget to show, usually the one it got. Widgets of rows that scrolled away
// wait hidden for the next rows that come into view, so scrolling builds no new ones.
//
// An optional header (a form, a notice) sits above the first row and scrolls with the rows;
// its height follows its layout. Tab walks the rows in their order, also into rows not built
// yet, and brings the row it reaches into view.
class VirtualList : public QAbstractScrollArea {
    Q_OBJECT
public:
    using RowFactory = std::function<QWidget*(int index, QWidget* recycled, QWidget* parent)>;

    explicit VirtualList(const QString& id, QWidget* parent = nullptr);

    void setCount(int count);
    int count() const { return count_; }
    void setItemHeight(int height);
    int itemHeight() const { return item_height_; }
    // Measured rows forget their heights when the count or the item height is set.
    void setMeasuresRows(bool measures);
    // A row's height as the list now counts it.
    int rowHeight(int index) const;
    // Where a row starts, from the top of the header: the offset that puts it at the top.
    int contentTop(int index) const;
    void setRowFactory(RowFactory factory);
    // The list takes the widget over; nullptr removes the one it has.
    void setHeader(QWidget* header);
    QWidget* header() const { return header_; }
    void scrollToTop();
    void scrollToIndex(int index);
    // Scrolls as little as needed for the whole row to be in view.
    void ensureIndexVisible(int index);
    // Fills the visible rows again (the data behind them changed).
    void refresh();

    // The top of a row in the viewport at the present offset (negative above the view); the
    // row under a point of the viewport, or -1.
    int rowTop(int index) const;
    int indexAt(int y) const;
    // The scrolled distance, in pixels; setting it keeps it in range.
    int offset() const;
    void setOffset(int offset);

    // The rows now shown, first to last; empty when there are none.
    std::pair<int, int> shownRange() const { return {first_, last_}; }
    QWidget* rowWidget(int index) const;
    // The row whose widget holds `widget`, or -1.
    int rowOf(const QWidget* widget) const;

signals:
    void rangeShown(int first, int last);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void resizeEvent(QResizeEvent*) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void layout_rows(bool refill);
    // Fills and places the rows for the present offset; true when a row measured otherwise
    // than it was counted.
    bool place_rows(bool refill);
    int measure(QWidget* widget) const;
    // The heights' prefix sums, as a Fenwick tree over heights_.
    void reset_heights();
    void set_height(int index, int height);
    int sum_before(int index) const;
    // The row that holds content position `y` (0 at the first row's top).
    int index_at_content(int y) const;
    void put_aside(QWidget* widget);
    int header_height() const;
    void chain_focus();

    int count_ = 0;
    int item_height_ = 40;
    bool measures_ = false;
    std::vector<int> heights_;
    std::vector<int> tree_;
    RowFactory factory_;
    QPointer<QWidget> header_;
    struct Row {
        int index;
        QWidget* widget;
    };
    std::vector<Row> rows_;
    std::vector<QWidget*> spare_;
    int first_ = 0;
    int last_ = -1;
    bool laying_out_ = false;
};

}  // namespace sonvik::ui

#include "ui/virtual_list.h"

#include <algorithm>

#include <QScrollBar>

namespace sonvik::ui {

VirtualList::VirtualList(const QString& id, QWidget* parent) : QAbstractScrollArea(parent) {
    setObjectName(id);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
}

void VirtualList::setCount(int count) {
    count_ = std::max(0, count);
    layout_rows(true);
}

void VirtualList::setItemHeight(int height) {
    item_height_ = std::max(1, height);
    layout_rows(true);
}

void VirtualList::setRowFactory(RowFactory factory) {
    factory_ = std::move(factory);
    layout_rows(true);
}

void VirtualList::scrollToTop() {
    verticalScrollBar()->setValue(0);
}

void VirtualList::scrollToIndex(int index) {
    verticalScrollBar()->setValue(std::clamp(index, 0, std::max(0, count_ - 1)) * item_height_);
}

void VirtualList::refresh() {
    layout_rows(true);
}

QWidget* VirtualList::rowWidget(int index) const {
    for (const auto& row : rows_)
        if (row.index == index) return row.widget;
    return nullptr;
}

void VirtualList::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    layout_rows(false);
}

void VirtualList::scrollContentsBy(int, int) {
    layout_rows(false);
}

void VirtualList::layout_rows(bool refill) {
    const int view_height = viewport()->height();
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(view_height);
    bar->setSingleStep(item_height_);
    bar->setRange(0, std::max(0, count_ * item_height_ - view_height));
    const int offset = bar->value();

    int first = count_ ? std::min(offset / item_height_, count_ - 1) : 0;
    int last = count_ ? std::min(count_ - 1, (offset + std::max(view_height, 1) - 1) / item_height_)
                      : -1;
    if (!factory_) last = -1;

    // Rows that left the range are handed to the factory again for the rows that entered it.
    std::vector<Row> kept;
    std::vector<QWidget*> spare;
    for (auto& row : rows_) {
        if (row.index >= first && row.index <= last && !refill)
            kept.push_back(row);
        else if (row.index >= first && row.index <= last)
            spare.insert(spare.begin(), row.widget);
        else
            spare.push_back(row.widget);
    }
    std::vector<Row> next;
    for (int i = first; i <= last; ++i) {
        auto it = std::find_if(kept.begin(), kept.end(), [i](const Row& r) { return r.index == i; });
        if (it != kept.end()) {
            next.push_back(*it);
            continue;
        }
        QWidget* recycled = nullptr;
        if (refill) {
            // Refilling keeps each row on its own widget where it can.
            for (auto& row : rows_)
                if (row.index == i) recycled = row.widget;
            if (recycled) std::erase(spare, recycled);
        }
        if (!recycled && !spare.empty()) {
            recycled = spare.back();
            spare.pop_back();
        }
        QWidget* widget = factory_(i, recycled, viewport());
        if (recycled && widget != recycled) recycled->deleteLater();
        if (widget) next.push_back({i, widget});
    }
    for (QWidget* widget : spare) widget->deleteLater();
    rows_ = std::move(next);
    for (const auto& row : rows_) {
        row.widget->setParent(viewport());
        row.widget->setGeometry(0, row.index * item_height_ - offset, viewport()->width(),
                                item_height_);
        row.widget->show();
    }
    const bool changed = first != first_ || last != last_;
    first_ = first;
    last_ = last;
    if (changed || refill) emit rangeShown(first_, last_);
}

}  // namespace sonvik::ui

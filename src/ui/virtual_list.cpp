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

void VirtualList::put_aside(QWidget* widget) {
    widget->hide();
    spare_.push_back(widget);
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

    // Rows that stay keep their widget (filled again on it when refilling); the widgets of
    // rows that left wait hidden for the rows that enter.
    std::vector<Row> staying;
    for (const Row& row : rows_) {
        if (row.index >= first && row.index <= last)
            staying.push_back(row);
        else
            put_aside(row.widget);
    }
    std::vector<Row> next;
    for (int i = first; i <= last; ++i) {
        auto it = std::find_if(staying.begin(), staying.end(),
                               [i](const Row& r) { return r.index == i; });
        QWidget* recycled = it != staying.end() ? it->widget : nullptr;
        if (recycled && !refill) {
            next.push_back(*it);
            continue;
        }
        if (!recycled && !spare_.empty()) {
            recycled = spare_.back();
            spare_.pop_back();
        }
        QWidget* widget = factory_(i, recycled, viewport());
        if (recycled && widget != recycled) {
            // No row for it (kept for later), or the factory wanted another kind of widget.
            if (widget) {
                recycled->hide();
                recycled->deleteLater();
            } else {
                put_aside(recycled);
            }
        }
        if (widget) next.push_back({i, widget});
    }
    rows_ = std::move(next);
    for (const auto& row : rows_) {
        if (row.widget->parentWidget() != viewport()) row.widget->setParent(viewport());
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

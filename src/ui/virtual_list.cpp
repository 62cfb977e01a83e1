#include "ui/virtual_list.h"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QScrollBar>

namespace sonvik::ui {

namespace {

// The widgets of `block` that Tab stops at, in the order of the focus chain.
std::vector<QWidget*> stops_of(QWidget* block) {
    std::vector<QWidget*> stops;
    if (block->isHidden())
        return stops;
    QWidget* w = block;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(block))
            stops.push_back(w);
        w = w->nextInFocusChain();
    } while (w != block && block->isAncestorOf(w));
    return stops;
}

}  // namespace

VirtualList::VirtualList(const QString& id, QWidget* parent) : QAbstractScrollArea(parent) {
    setObjectName(id);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes from control to control; the list itself takes the focus only from a row that
    // scrolls away with it.
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    // A scroll area's viewport draws in the colours of an input field, and its children
    // inherit that: the rows are ordinary widgets on the window, in the window's colours.
    viewport()->setForegroundRole(QPalette::WindowText);
    viewport()->setBackgroundRole(QPalette::Window);
    // A child whose size hint changed asks its parent, the viewport, to lay it out again.
    viewport()->installEventFilter(this);
}

void VirtualList::setCount(int count) {
    count_ = std::max(0, count);
    reset_heights();
    layout_rows(true);
}

void VirtualList::setItemHeight(int height) {
    item_height_ = std::max(1, height);
    reset_heights();
    layout_rows(true);
}

void VirtualList::setMeasuresRows(bool measures) {
    measures_ = measures;
    reset_heights();
    layout_rows(true);
}

void VirtualList::reset_heights() {
    heights_.assign(size_t(count_), item_height_);
    // Each node holds the sum of the heights of its range: i & -i rows ending at i.
    tree_.assign(size_t(count_) + 1, 0);
    for (int i = 1; i <= count_; ++i) {
        tree_[size_t(i)] += item_height_;
        if (const int parent = i + (i & -i); parent <= count_)
            tree_[size_t(parent)] += tree_[size_t(i)];
    }
}

void VirtualList::set_height(int index, int height) {
    const int delta = height - heights_[size_t(index)];
    heights_[size_t(index)] = height;
    for (int i = index + 1; i <= count_; i += i & -i)
        tree_[size_t(i)] += delta;
}

int VirtualList::sum_before(int index) const {
    int sum = 0;
    for (int i = std::clamp(index, 0, count_); i > 0; i -= i & -i)
        sum += tree_[size_t(i)];
    return sum;
}

int VirtualList::index_at_content(int y) const {
    // The highest index whose top is at or above y, walking the tree from its top bit down.
    int index = 0;
    int bit = 1;
    while (bit * 2 <= count_)
        bit *= 2;
    for (; bit > 0; bit /= 2) {
        if (index + bit <= count_ && tree_[size_t(index + bit)] <= y) {
            index += bit;
            y -= tree_[size_t(index)];
        }
    }
    return std::min(index, std::max(0, count_ - 1));
}

int VirtualList::rowHeight(int index) const {
    return index >= 0 && index < count_ ? heights_[size_t(index)] : item_height_;
}

int VirtualList::contentTop(int index) const {
    return header_height() + sum_before(index);
}

int VirtualList::measure(QWidget* widget) const {
    const int width = viewport()->width();
    const int wanted =
        widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
    const int least = std::max({1, widget->minimumHeight(), widget->minimumSizeHint().height()});
    return std::clamp(wanted, std::min(least, widget->maximumHeight()), widget->maximumHeight());
}

void VirtualList::setRowFactory(RowFactory factory) {
    factory_ = std::move(factory);
    layout_rows(true);
}

void VirtualList::setHeader(QWidget* header) {
    if (header_ == header)
        return;
    if (header_) {
        header_->removeEventFilter(this);
        header_->deleteLater();
    }
    header_ = header;
    if (header_) {
        header_->setParent(viewport());
        header_->installEventFilter(this);
        header_->show();
    }
    layout_rows(false);
}

void VirtualList::scrollToTop() {
    verticalScrollBar()->setValue(0);
}

void VirtualList::scrollToIndex(int index) {
    setOffset(contentTop(std::clamp(index, 0, std::max(0, count_ - 1))));
}

void VirtualList::ensureIndexVisible(int index) {
    if (index < 0 || index >= count_)
        return;
    const int top = contentTop(index);
    const int view = viewport()->height();
    if (top < offset())
        setOffset(top);
    else if (top + rowHeight(index) > offset() + view)
        setOffset(top + rowHeight(index) - view);
}

void VirtualList::refresh() {
    layout_rows(true);
}

int VirtualList::offset() const {
    return verticalScrollBar()->value();
}

void VirtualList::setOffset(int value) {
    verticalScrollBar()->setValue(value);
}

int VirtualList::rowTop(int index) const {
    return contentTop(index) - offset();
}

int VirtualList::indexAt(int y) const {
    const int content = y + offset() - header_height();
    if (content < 0 || y < 0 || y >= viewport()->height() || content >= sum_before(count_))
        return -1;
    return index_at_content(content);
}

QWidget* VirtualList::rowWidget(int index) const {
    for (const auto& row : rows_)
        if (row.index == index)
            return row.widget;
    return nullptr;
}

int VirtualList::rowOf(const QWidget* widget) const {
    for (const auto& row : rows_)
        if (widget && (row.widget == widget || row.widget->isAncestorOf(widget)))
            return row.index;
    return -1;
}

int VirtualList::header_height() const {
    if (!header_ || header_->isHidden())
        return 0;
    const int width = viewport()->width();
    const int wanted = header_->hasHeightForWidth() ? header_->heightForWidth(width)
                                                    : header_->sizeHint().height();
    return std::max(wanted, header_->minimumSizeHint().height());
}

bool VirtualList::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == viewport() || watched == header_) && event->type() == QEvent::LayoutRequest &&
        !laying_out_)
        layout_rows(false);
    return QAbstractScrollArea::eventFilter(watched, event);
}

void VirtualList::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    layout_rows(false);
}

void VirtualList::scrollContentsBy(int, int dy) {
    // A range or offset set by the layout itself: it places the rows at the new offset.
    if (laying_out_)
        return;
    // The shown rows move with what is already painted, so only the strip that comes into view
    // is painted; the layout then puts every row (and the header) where the offset says.
    if (dy != 0)
        viewport()->scroll(0, dy);
    layout_rows(false);
}

bool VirtualList::focusNextPrevChild(bool next) {
    QWidget* focus = QApplication::focusWidget();
    const bool ours = focus && viewport()->isAncestorOf(focus);
    if (ours) {
        // Leaving the first or last stop of a row (or of the header, row -1) for the row after
        // it: that row may not be built yet, so it is brought into view first.
        const int row = rowOf(focus);
        QWidget* block = row >= 0 ? rowWidget(row) : header_.data();
        if (block) {
            const auto stops = stops_of(block);
            const bool at_edge =
                stops.empty() || (next ? stops.back() == focus : stops.front() == focus);
            const int neighbour = next ? row + 1 : row - 1;
            if (at_edge && neighbour >= 0 && neighbour < count_ && !rowWidget(neighbour))
                ensureIndexVisible(neighbour);
        }
    }
    const bool moved = QAbstractScrollArea::focusNextPrevChild(next);
    QWidget* now = QApplication::focusWidget();
    if (moved && now && viewport()->isAncestorOf(now)) {
        if (const int row = rowOf(now); row >= 0) {
            ensureIndexVisible(row);
        } else if (header_ && header_->isAncestorOf(now)) {
            const int top = now->mapTo(header_, QPoint(0, 0)).y();
            if (top < offset())
                setOffset(top);
            else if (top + now->height() > offset() + viewport()->height())
                setOffset(top + now->height() - viewport()->height());
        }
    }
    return moved;
}

void VirtualList::put_aside(QWidget* widget) {
    // The focus leaves with its row for the list itself, which scrolls on with the keys, rather
    // than for whatever comes next in the window.
    if (QWidget* focus = QApplication::focusWidget(); focus && widget->isAncestorOf(focus)) {
        setFocus(Qt::OtherFocusReason);
    }
    widget->hide();
    spare_.push_back(widget);
}

void VirtualList::chain_focus() {
    QWidget* previous = nullptr;
    if (header_ && !header_->isHidden()) {
        const auto stops = stops_of(header_);
        if (!stops.empty())
            previous = stops.back();
    }
    std::vector<Row> ordered = rows_;
    std::ranges::sort(ordered, {}, &Row::index);
    for (const Row& row : ordered) {
        for (QWidget* stop : stops_of(row.widget)) {
            if (previous)
                QWidget::setTabOrder(previous, stop);
            previous = stop;
        }
    }
}

void VirtualList::layout_rows(bool refill) {
    laying_out_ = true;
    const int old_first = first_;
    const int old_offset = offset();
    const bool same_rows = old_first >= 0 && old_first < count_ && !rows_.empty();
    const int old_top = same_rows ? sum_before(old_first) : 0;
    const int old_first_shown = first_, old_last_shown = last_;
    // Rows that measure otherwise than counted move the rows below them: a few passes settle
    // the range (a pass measures only rows that came into view).
    for (int pass = 0; place_rows(refill && pass == 0) && pass < 4; ++pass) {
        // Rows that came into view above the one that was first keep it where it was on the
        // screen, so that scrolling up into taller rows does not jump.
        if (same_rows && first_ < old_first) {
            const int moved = sum_before(old_first) - old_top;
            if (moved != 0 && offset() == old_offset)
                verticalScrollBar()->setValue(old_offset + moved);
        }
    }
    laying_out_ = false;
    const bool changed = first_ != old_first_shown || last_ != old_last_shown;
    if (changed || refill)
        emit rangeShown(first_, last_);
}

bool VirtualList::place_rows(bool refill) {
    const int view_height = viewport()->height();
    const int top = header_height();
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(view_height);
    bar->setSingleStep(item_height_);
    bar->setRange(0, std::max(0, top + sum_before(count_) - view_height));
    const int offset = bar->value();
    if (header_ && !header_->isHidden())
        header_->setGeometry(0, -offset, viewport()->width(), top);

    // Rows in view: those that meet the span from the offset to the bottom of the view.
    const int from = std::max(0, offset - top);
    const int to = offset + std::max(view_height, 1) - 1 - top;
    int first = count_ ? index_at_content(from) : 0;
    int last = count_ && to >= 0 ? index_at_content(to) : -1;
    if (!factory_)
        last = -1;

    // Rows that stay keep their widget (filled again on it when refilling). The widgets of
    // rows that left go to the rows that enter, shown as they were; those left over wait
    // hidden for later. A widget with the focus is never handed to another row.
    std::vector<Row> staying;
    std::vector<QWidget*> leaving;
    bool changed_rows = false;
    bool remeasured = false;
    QWidget* focus = QApplication::focusWidget();
    for (const Row& row : rows_) {
        if (row.index >= first && row.index <= last) {
            staying.push_back(row);
        } else {
            changed_rows = true;
            if (focus && row.widget->isAncestorOf(focus))
                put_aside(row.widget);
            else
                leaving.push_back(row.widget);
        }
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
        if (!recycled) {
            changed_rows = true;
            if (!leaving.empty()) {
                recycled = leaving.back();
                leaving.pop_back();
            } else if (!spare_.empty()) {
                recycled = spare_.back();
                spare_.pop_back();
            }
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
        if (!widget)
            continue;
        next.push_back({i, widget});
    }
    for (QWidget* widget : leaving)
        put_aside(widget);
    rows_ = std::move(next);
    // Every row in view, also one that stayed: the width may have changed.
    for (const auto& row : rows_) {
        if (!measures_)
            break;
        if (const int height = measure(row.widget); height != heights_[size_t(row.index)]) {
            set_height(row.index, height);
            remeasured = true;
        }
    }
    for (const auto& row : rows_) {
        if (row.widget->parentWidget() != viewport())
            row.widget->setParent(viewport());
        row.widget->setGeometry(0, top + sum_before(row.index) - offset, viewport()->width(),
                                heights_[size_t(row.index)]);
        row.widget->show();
    }
    if (changed_rows || refill)
        chain_focus();
    first_ = first;
    last_ = last;
    return remeasured;
}

}  // namespace sonvik::ui

#include "ui/rich_tooltip.h"

#include <algorithm>
#include <cmath>

#include <QEnterEvent>
#include <QTextDocument>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/theme.h"
#include "ui/tokens.h"

namespace sonvik::ui {

RichTooltip::RichTooltip(QWidget* parent) : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint) {
    setObjectName("rich-tooltip");
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    label_ = new QLabel(scroll_);
    label_->setObjectName("rich-tooltip-text");
    label_->setTextFormat(Qt::RichText);
    label_->setWordWrap(true);
    label_->setContentsMargins(rem(0.75), rem(0.5), rem(0.75), rem(0.5));
    label_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    label_->setAutoFillBackground(false);
    scroll_->setWidget(label_);
    layout->addWidget(scroll_);
    hide_timer_.setSingleShot(true);
    hide_timer_.setInterval(150);
    connect(&GlobalTheme::global(), &GlobalTheme::changed, this, &RichTooltip::retheme);
    retheme();
    connect(&hide_timer_, &QTimer::timeout, this, [this] {
        if (!over_anchor_ && !over_self_) hide();
    });
}

RichTooltip* RichTooltip::attach(QWidget* anchor, const QString& rich_text) {
    auto* tip = new RichTooltip(anchor);
    tip->setText(rich_text);
    tip->anchor_ = anchor;
    anchor->setAttribute(Qt::WA_Hover);
    anchor->installEventFilter(tip);
    return tip;
}

void RichTooltip::setText(const QString& rich_text) {
    label_->setText(rich_text);
}

QString RichTooltip::text() const {
    return label_->text();
}

void RichTooltip::showFor(QWidget* anchor) {
    // As wide as the text wants, up to the limit: a short text gets a small tooltip.
    QTextDocument doc;
    doc.setDefaultFont(label_->font());
    doc.setDocumentMargin(0);
    doc.setHtml(label_->text());
    const QMargins m = label_->contentsMargins();
    const int natural = static_cast<int>(std::ceil(doc.idealWidth())) + m.left() + m.right() + 2;
    const int width = std::clamp(natural + 2, rem(4), MAX_SIZE.width());
    label_->setFixedWidth(width - 2);
    const int content = label_->heightForWidth(width - 2);
    resize(width, std::min(MAX_SIZE.height(), std::max(content, 0) + 2));
    QPoint pos = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
    if (QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        if (pos.y() + height() > area.bottom())
            pos.setY(anchor->mapToGlobal(QPoint(0, 0)).y() - height() - 4);
        pos.setX(std::clamp(pos.x(), area.left(), std::max(area.left(), area.right() - width)));
    }
    move(pos);
    show();
    raise();
}

bool RichTooltip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == anchor_) {
        if (event->type() == QEvent::Enter) {
            over_anchor_ = true;
            hide_timer_.stop();
            showFor(anchor_);
        } else if (event->type() == QEvent::Leave) {
            over_anchor_ = false;
            hide_soon();
        } else if (event->type() == QEvent::Hide) {
            over_anchor_ = false;
            hide();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void RichTooltip::enterEvent(QEnterEvent* e) {
    over_self_ = true;
    hide_timer_.stop();
    QWidget::enterEvent(e);
}

void RichTooltip::leaveEvent(QEvent* e) {
    over_self_ = false;
    hide_soon();
    QWidget::leaveEvent(e);
}

void RichTooltip::hide_soon() {
    hide_timer_.start();
}

void RichTooltip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(QPen(c("border"), 1));
    p.setBrush(c("popover.background"));
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

void RichTooltip::retheme() {
    QPalette pal = label_->palette();
    pal.setColor(QPalette::WindowText, c("popover.foreground"));
    label_->setPalette(pal);
    update();
}

}  // namespace sonvik::ui

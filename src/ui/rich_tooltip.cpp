#include "ui/rich_tooltip.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <QEnterEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "platform/desktop.h"
#include "ui/theme.h"
#include "ui/tokens.h"

namespace sonvik::ui {

namespace {

// Around the text: 0.75 rem at the sides, 0.5 rem above and below.
QMargins text_margins() {
    return {rem(0.75), rem(0.5), rem(0.75), rem(0.5)};
}

// The text with room around it inside the scrolled area, the scroll bar at the tooltip's edge.
class TextView : public QTextEdit {
public:
    explicit TextView(QWidget* parent) : QTextEdit(parent) { setViewportMargins(text_margins()); }
};

}  // namespace

RichTooltip::RichTooltip(QWidget* parent) : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint) {
    setObjectName("rich-tooltip");
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    view_ = new TextView(this);
    view_->setObjectName("rich-tooltip-text");
    view_->setReadOnly(true);
    view_->setTextInteractionFlags(Qt::NoTextInteraction);
    view_->setFocusPolicy(Qt::NoFocus);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A word wider than the line goes on over the next lines instead of being cut off.
    view_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view_->setAutoFillBackground(false);
    view_->viewport()->setAutoFillBackground(false);
    view_->document()->setDocumentMargin(0);
    // A scroll area asks for room for its scroll bar's arrows, taller than one line of text:
    // the tooltip is sized by its text alone (showFor).
    view_->setMinimumSize(1, 1);
    layout->addWidget(view_);
    show_timer_.setSingleShot(true);
    hide_timer_.setSingleShot(true);
    hide_timer_.setInterval(150);
    connect(&GlobalTheme::global(), &GlobalTheme::changed, this, &RichTooltip::retheme);
    retheme();
    connect(&show_timer_, &QTimer::timeout, this, [this] {
        if (over_anchor_ && anchor_ && anchor_->isVisible())
            showFor(anchor_);
    });
    connect(&hide_timer_, &QTimer::timeout, this, [this] {
        if (!over_anchor_ && !over_self_)
            hide();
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
    view_->setHtml(rich_text);
}

void RichTooltip::setPlainText(const QString& text) {
    view_->setPlainText(text);
}

QString RichTooltip::text() const {
    return view_->toPlainText();
}

void RichTooltip::showFor(QWidget* anchor) {
    // As wide as the text wants, up to the limit: a short text gets a small tooltip.
    const QMargins m = text_margins();
    const int frame = 2;
    const std::unique_ptr<QTextDocument> natural(view_->document()->clone());
    natural->setTextWidth(-1);
    const int wanted = static_cast<int>(std::ceil(natural->idealWidth())) + m.left() + m.right();
    const int width = std::clamp(wanted + frame + 2, rem(4), MAX_SIZE.width());
    view_->document()->setTextWidth(width - frame - m.left() - m.right());
    const int content = static_cast<int>(std::ceil(view_->document()->size().height()));
    const int height = std::min(MAX_SIZE.height(), content + m.top() + m.bottom() + frame);
    view_->setVerticalScrollBarPolicy(height == MAX_SIZE.height() ? Qt::ScrollBarAsNeeded
                                                                  : Qt::ScrollBarAlwaysOff);
    resize(width, height);
    QPoint pos = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
    if (QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        if (pos.y() + height > area.bottom())
            pos.setY(anchor->mapToGlobal(QPoint(0, 0)).y() - height - 4);
        pos.setX(std::clamp(pos.x(), area.left(), std::max(area.left(), area.right() - width)));
    }
    move(pos);
    // The server fills the window with its colour as it maps it, before the first paint.
    platform::desktop()->set_window_background(winId(), c("popover.background").rgb() & 0xFFFFFF);
    show();
    raise();
}

void RichTooltip::dismiss() {
    show_timer_.stop();
    hide_timer_.stop();
    hide();
}

bool RichTooltip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == anchor_) {
        switch (event->type()) {
            case QEvent::Enter:
                over_anchor_ = true;
                hide_timer_.stop();
                if (!isVisible())
                    show_timer_.start(TIMING.tooltip_rest);
                break;
            case QEvent::HoverMove:
            case QEvent::MouseMove:
                // Resting means not moving: the wait starts again.
                if (over_anchor_ && !isVisible())
                    show_timer_.start(TIMING.tooltip_rest);
                break;
            case QEvent::Leave:
                over_anchor_ = false;
                show_timer_.stop();
                hide_soon();
                break;
            case QEvent::Wheel:
                // What is under the pointer is about to move away from it.
                dismiss();
                if (over_anchor_)
                    show_timer_.start(TIMING.tooltip_rest);
                break;
            case QEvent::Hide:
                over_anchor_ = false;
                dismiss();
                break;
            default:
                break;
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
    view_->setFont(text_font(0.875));
    view_->document()->setDefaultFont(text_font(0.875));
    QPalette pal = view_->palette();
    pal.setColor(QPalette::Text, c("popover.foreground"));
    pal.setColor(QPalette::WindowText, c("popover.foreground"));
    pal.setColor(QPalette::Base, Qt::transparent);
    view_->setPalette(pal);
    update();
}

}  // namespace sonvik::ui

/*
 * Stacks notification cards in a layer that floats over the window's content. push() builds a card
 * and either puts it in the place of the one with the same identity or appends it; close() takes
 * entries out by identity. Both change shown_ and the layer's layout together, so the two keep the
 * same order, and then have place_layer() fit the layer to its cards. The content fills the root's
 * own layout, while the layer is positioned by hand and so is placed again on every resize.
 */
#include "ui/window_root.h"

#include <algorithm>

#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/theme.h"
#include "ui/tokens.h"

namespace sonvik::ui {

namespace {

// A card on the popover colours with a large soft shadow.
class NotificationCard : public QWidget {
public:
    NotificationCard(const Notification& n, QWidget* parent) : QWidget(parent) {
        setObjectName("notification");
        setMaximumWidth(n.max_width);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(rem(1), rem(0.75), rem(1), rem(0.75));
        layout->setSpacing(rem(0.25));
        if (!n.title.isEmpty()) {
            title_ = new QLabel(n.title, this);
            title_->setObjectName("notification-title");
            title_->setFont(text_font(0.875, QFont::DemiBold));
            title_->setWordWrap(true);
            layout->addWidget(title_);
        }
        text_ = new QLabel(n.text, this);
        text_->setObjectName("notification-text");
        text_->setFont(text_font(0.875));
        text_->setWordWrap(true);
        // Wrapped labels ask for little width: let the card grow with the text up to its
        // maximum before it wraps.
        const int text_room = n.max_width - 2 * rem(1);
        text_->setMaximumWidth(text_room);
        int wanted = QFontMetrics(text_->font()).horizontalAdvance(n.text);
        if (title_)
            wanted = std::max(wanted, QFontMetrics(title_->font()).horizontalAdvance(n.title));
        // With max_width 400 and 16 pixels of margin on each side the room is 368: a text 200
        // pixels wide gets a minimum of 201 and stays on one line, while one of 900 gets 368 and
        // wraps.
        text_->setMinimumWidth(std::min(wanted + 1, text_room));
        layout->addWidget(text_);
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(24);
        shadow->setOffset(0, 6);
        shadow->setColor(QColor(0, 0, 0, 60));
        setGraphicsEffect(shadow);
        retheme();
        // The card is the connection's context, so the connection ends when the card is destroyed.
        connect(&GlobalTheme::global(), &GlobalTheme::changed, this, [this] { retheme(); });
    }

    // Only the labels hold colours of their own and need a new palette; paintEvent() reads the
    // theme each time, so a repaint is enough for the card itself. title_ is null when the
    // notification has no title.
    void retheme() {
        for (QLabel* label : {title_, text_}) {
            if (!label)
                continue;
            QPalette pal = label->palette();
            pal.setColor(QPalette::WindowText, c("popover.foreground"));
            label->setPalette(pal);
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(c("border"), 1));
        p.setBrush(c("popover.background"));
        const double r = rem(0.5);
        // The one-pixel pen is centred on the path, so the half-pixel inset keeps the border
        // inside the widget: at width 100 the path runs from 0.5 to 99.5.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
    }

private:
    QLabel* title_ = nullptr;
    QLabel* text_ = nullptr;
};

}  // namespace

WindowRoot::WindowRoot(QWidget* parent) : QWidget(parent) {
    setObjectName("window-root");
    content_layout_ = new QVBoxLayout(this);
    content_layout_->setContentsMargins(0, 0, 0, 0);
    content_layout_->setSpacing(0);
    // A child of the root that is in no layout, so the cards take no space from the content.
    layer_ = new QWidget(this);
    layer_->setObjectName("notification-layer");
    layer_layout_ = new QVBoxLayout(layer_);
    layer_layout_->setContentsMargins(24, 0, 24, 24);  // room for the shadow
    layer_layout_->setSpacing(rem(0.75));
    layer_->hide();
}

void WindowRoot::setContent(QWidget* content) {
    if (content_) {
        content_layout_->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = content;
    if (content)
        content_layout_->addWidget(content, 1);
    // A newly added child lies on top of its siblings and would cover the cards.
    layer_->raise();
}

QWidget* WindowRoot::make_card(const Notification& n) {
    return new NotificationCard(n, layer_);
}

void WindowRoot::push(const Notification& notification) {
    // Tells apart pushes that share an identity: when push 2 replaces push 1, the timer of push 1
    // finds no entry with its serial and does nothing.
    const quint64 serial = ++serial_;
    QWidget* card = make_card(notification);
    auto same = std::find_if(shown_.begin(), shown_.end(), [&](const Shown& s) {
        return s.notification.identity == notification.identity;
    });
    if (same != shown_.end()) {
        const int at = layer_layout_->indexOf(same->card);
        // The new card takes the old one's slot and moves it down by one until it is removed, so
        // an updated notification keeps its position in the stack.
        layer_layout_->insertWidget(at, card, 0, Qt::AlignHCenter);
        same->card->deleteLater();
        layer_layout_->removeWidget(same->card);
        *same = {notification, card, serial};
    } else {
        layer_layout_->addWidget(card, 0, Qt::AlignHCenter);
        shown_.push_back({notification, card, serial});
    }
    if (notification.autohide) {
        QPointer<QWidget> alive = card;
        // The delay is read from TIMING here, so a later change does not affect a timer already
        // running. With the root as context, the timer does not fire once the root is destroyed.
        QTimer::singleShot(TIMING.notification_autohide, this, [this, alive, serial] {
            if (!alive)
                return;
            auto it = std::find_if(shown_.begin(), shown_.end(),
                                   [&](const Shown& s) { return s.serial == serial; });
            if (it != shown_.end())
                close(it->notification.identity);
        });
    }
    place_layer();
}

void WindowRoot::close(const QString& identity) {
    bool any = false;
    for (auto it = shown_.begin(); it != shown_.end();) {
        if (it->notification.identity == identity) {
            layer_layout_->removeWidget(it->card);
            // deleteLater() waits for the event loop, so the card is hidden to vanish at once.
            it->card->hide();
            it->card->deleteLater();
            it = shown_.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    if (any)
        place_layer();
}

std::vector<Notification> WindowRoot::notifications() const {
    std::vector<Notification> all;
    for (const auto& s : shown_)
        all.push_back(s.notification);
    return all;
}

// Looks at the widget itself and its parents first, then anywhere in its window, which also finds
// a root that lies beside or below the widget. Gives nullptr for a null widget or a window without
// a root.
WindowRoot* WindowRoot::of(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget())
        if (auto* root = qobject_cast<WindowRoot*>(w))
            return root;
    if (widget)
        if (QWidget* window = widget->window())
            return window->findChild<WindowRoot*>();
    return nullptr;
}

void WindowRoot::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    place_layer();
}

void WindowRoot::place_layer() {
    if (shown_.empty()) {
        layer_->hide();
        return;
    }
    // Applies pending layout changes first, so that the size hint counts cards just added or
    // removed.
    layer_layout_->activate();
    QSize size = layer_->sizeHint();
    // The layer is never wider than the root: a hint of 400 in a root of 800 is placed at x = 200,
    // and in a root of 300 it is cut to 300 at x = 0.
    size.setWidth(std::min(size.width(), width()));
    layer_->setGeometry((width() - size.width()) / 2, rem(1), size.width(), size.height());
    layer_->show();
    layer_->raise();
}

}  // namespace sonvik::ui

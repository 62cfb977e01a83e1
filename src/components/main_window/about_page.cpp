/*
 * Shows the current version and offers two updater controls, a switch for the check at start-up
 * and a button that checks at once. The constructor builds the widgets and wires their signals
 * once; render() then copies a single updater snapshot into them. Clicks travel the other way:
 * they call the updater, which holds both the setting and the status, and the handlers leave the
 * widgets to the next render.
 */
#include "components/main_window/about_page.h"

#include <QHBoxLayout>

#include <fmt/format.h>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/button.h"
#include "ui/switch.h"
#include "ui/tokens.h"
#include "update_window/update_window.h"

namespace sonvik::components::main_window {

namespace {

// A column with a 1 px border in the theme's border colour.
class BorderedBox : public QWidget {
public:
    BorderedBox() {
        setObjectName("update-block");
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(ui::rem(0.75), ui::rem(0.75), ui::rem(0.75), ui::rem(0.75));
        column->setSpacing(ui::rem(0.75));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ui::c("border"), 1));
        p.setBrush(Qt::NoBrush);
        // A 1 px pen is centred on its path. Moved half a pixel inwards, the left edge runs at x =
        // 0.5 and the line fills 0 to 1 exactly; on the rectangle itself half of it would be
        // clipped and the rest blurred.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), ui::rem(0.5),
                          ui::rem(0.5));
    }
};

}  // namespace

CheckButtonState check_button_for(const updater::UpdateStatus& status) {
    namespace st = updater::status;
    if (std::holds_alternative<st::Checking>(status))
        return {"检查中...", false};
    if (std::holds_alternative<st::Downloading>(status) ||
        std::holds_alternative<st::Installing>(status))
        return {"更新中...", false};
    // Any status not named above ends here, so a new busy status needs its own case or the button
    // stays clickable during it.
    return {"检查更新", true};
}

AboutPage::AboutPage(PageHost& host) : SectionPage(host) {
    auto* content = new QWidget();
    auto* column = column_layout(content, ui::rem(1));

    auto* identity = new QHBoxLayout();
    identity->setSpacing(ui::rem(0.5));
    identity->addWidget(new ThemedLabel("Sonvik", 1.25), 0, Qt::AlignVCenter);
    version_ = new ThemedLabel(QString(), 0.875, QFont::Normal, "muted.foreground");
    version_->setObjectName("about-version");
    identity->addWidget(version_, 0, Qt::AlignVCenter);
    identity->addStretch(1);
    column->addLayout(identity);

    auto* box = new BorderedBox();
    box->layout()->addWidget(
        new ThemedLabel("应用内更新（Sonvik Updater）", 0.875, QFont::DemiBold));
    auto_check_switch_ = new ui::Switch("toggle-auto-update-check", box);
    connect(auto_check_switch_, &ui::Switch::requested, this, [this](bool on) {
        // toggle_auto_check_updates() flips the stored value and takes no target: with true stored
        // and true requested it would save false. A request that already matches is therefore
        // dropped.
        if (on != updater::snapshot().auto_check_enabled)
            toggle_auto_check_updates();
    });
    box->layout()->addWidget(
        spread_row(new ThemedLabel("启动时自动检查更新", 0.75, QFont::Normal, "muted.foreground"),
                   auto_check_switch_, ui::rem(1)));
    check_button_ = new ui::Button("check-update", "检查更新", ui::Button::Style::Primary);
    connect(check_button_, &QAbstractButton::clicked, this, &AboutPage::check_for_updates);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(ui::rem(0.5));
    buttons->addWidget(check_button_);
    buttons->addStretch(1);
    // QLayout itself has no addLayout(); the cast relies on the BorderedBox constructor installing
    // a QVBoxLayout.
    static_cast<QVBoxLayout*>(box->layout())->addLayout(buttons);
    column->addWidget(box);

    set_body(
        section_heading("关于", QStringLiteral("Sonvik 是一款桌面语音输入工具，按下快捷键录音，"
                                               "自动转写并输入到当前光标位置。")),
        content);
}

void AboutPage::render() {
    const updater::UpdateSnapshot snapshot = updater::snapshot();
    version_->setText(QString::fromStdString("v" + snapshot.current_version));
    auto_check_switch_->setOn(snapshot.auto_check_enabled);
    const CheckButtonState button = check_button_for(snapshot.status);
    check_button_->setText(button.label);
    check_button_->setEnabled(button.enabled);
}

void AboutPage::toggle_auto_check_updates() {
    const updater::UpdateSnapshot snapshot = updater::snapshot();
    if (auto saved = updater::set_auto_check_enabled(!snapshot.auto_check_enabled); !saved)
        host().show_notification(fmt::format("更新设置保存失败：{}", saved.error()));
    else
        host().notify();
}

void AboutPage::check_for_updates() {
    // After this click has been handled: the update window takes the focus.
    QTimer::singleShot(0, [] {
        // The window is opened before the check begins and notified again once it has begun. The
        // block captures nothing, so it does not depend on the page still existing.
        update_window::open();
        updater::begin_check(true);
        update_window::notify_if_open();
    });
    host().notify();
}

}  // namespace sonvik::components::main_window

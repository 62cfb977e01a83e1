/*
 * Builds the layout pieces the section pages share, and wraps a settings change in a load, change
 * and save. A page makes a heading and a content widget and hands both to set_body, which passes
 * them through scroll_section into a column on the page itself. The helpers create their widgets
 * without a parent, and adding them to an installed layout gives them one, so a caller must place
 * what it gets back.
 */
#include "components/main_window/page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "settings/settings.h"
#include "ui/scroll_area.h"
#include "ui/theme.h"
#include "ui/tokens.h"

namespace sonvik::components::main_window {

ThemedLabel::ThemedLabel(const QString& text, double rem_size, QFont::Weight weight,
                         const char* token, QWidget* parent)
    : QLabel(text, parent), token_(token), rem_size_(rem_size), weight_(weight) {
    retheme();
    // The label is the context of the connection, so Qt drops it when the label is destroyed.
    connect(&ui::GlobalTheme::global(), &ui::GlobalTheme::changed, this, [this] { retheme(); });
}

void ThemedLabel::retheme() {
    setFont(ui::text_font(rem_size_, weight_));
    QPalette pal = palette();
    // The colour is taken from the token afresh each time, so opacity does not pile up:
    // set_alpha(0.5) called twice still gives half.
    pal.setColor(QPalette::WindowText, ui::alpha(ui::c(token_), alpha_));
    setPalette(pal);
}

void ThemedLabel::set_alpha(double f) {
    alpha_ = f;
    retheme();
}

QWidget* section_heading(const QString& title, const std::optional<QString>& description,
                         const char* description_token) {
    auto* heading = new QWidget();
    heading->setObjectName("section-heading");
    auto* column = column_layout(heading, ui::rem(0.5));
    auto* t = new ThemedLabel(title, 1.125, QFont::DemiBold);
    t->setObjectName("section-title");
    column->addWidget(t);
    if (description) {
        auto* d = new ThemedLabel(*description, 0.875, QFont::Normal, description_token);
        d->setObjectName("section-description");
        d->setWordWrap(true);
        column->addWidget(d);
    }
    return heading;
}

QWidget* scroll_section(QWidget* heading, QWidget* content) {
    auto* section = new QWidget();
    auto* column = column_layout(section, ui::rem(1));
    // The right margin sits on the heading and the content rather than on the section, so the
    // scroll area itself runs to the section's edge while both end 1.5 rem before it.
    heading->setContentsMargins(0, 0, ui::rem(1.5), 0);
    column->addWidget(heading);
    auto* body = new ui::ScrollArea("section-body");
    // Tab goes from control to control; the area itself needs no focus to scroll.
    body->setFocusPolicy(Qt::NoFocus);
    content->setContentsMargins(0, 0, ui::rem(1.5), 0);
    // The content keeps its natural height at the top; the stretch below takes the rest.
    auto* holder = new QWidget();
    auto* inner = new QVBoxLayout(holder);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(content);
    inner->addStretch(1);
    body->setWidget(holder);
    // The stretch factor gives the scroll area the height the heading leaves over.
    column->addWidget(body, 1);
    return section;
}

QWidget* heading_with_control(QWidget* heading, QWidget* control, Qt::Alignment align) {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(ui::rem(0.75));
    layout->addWidget(heading, 1, align);
    layout->addWidget(control, 0, align);
    return row;
}

QVBoxLayout* column_layout(QWidget* widget, int gap) {
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(gap);
    return column;
}

// Starts from a fresh load rather than from a page's own copy, so fields saved by another page in
// the meantime are not overwritten with old values. The status is that of the save; what to show
// on failure is up to the caller.
core::Status update_settings(const std::function<void(settings::AppSettings&)>& change) {
    settings::AppSettings s = settings::load();
    change(s);
    return settings::save(s);
}

// To be called once per page: it installs the page's layout, and a QWidget that has one does not
// take a second.
void SectionPage::set_body(QWidget* heading, QWidget* content) {
    column_layout(this, 0)->addWidget(scroll_section(heading, content));
}

QWidget* spread_row(QWidget* left, QWidget* right, int gap) {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(gap);
    layout->addWidget(left, 0, Qt::AlignVCenter);
    // The stretch takes the spare width, which pushes the two widgets to the ends of the row.
    layout->addStretch(1);
    layout->addWidget(right, 0, Qt::AlignVCenter);
    return row;
}

}  // namespace sonvik::components::main_window

#include "components/main_window/dictionary_page.h"

#include <limits>

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "components/main_window/page_boxes.h"
#include "components/main_window/preset_page.h"
#include "ui/button.h"
#include "ui/clamped_label.h"
#include "ui/input.h"
#include "ui/text_area.h"
#include "ui/theme.h"
#include "ui/tokens.h"

namespace sonvik::components::main_window {

namespace {

QString join(const std::vector<std::string>& parts, std::string_view sep) {
    return QString::fromStdString(fmt::format("{}", fmt::join(parts, sep)));
}

// A label above an input, both the full width.
QWidget* field(const QString& title, QWidget* input, QWidget* help = nullptr) {
    auto* block = new QWidget();
    auto* column = column_layout(block, ui::rem(0.5));
    column->addWidget(new ThemedLabel(title, 0.875, QFont::Medium));
    column->addWidget(input);
    if (help) column->addWidget(help);
    return block;
}

// Wrapped text that also breaks inside a word: a term or alias without spaces (a pasted
// address) must not make its card, and with it the page, wider than the window.
ui::ClampedLabel* card_text(const QString& text, double rem_size, QFont::Weight weight,
                            const char* token) {
    auto* label = new ui::ClampedLabel(text, std::numeric_limits<int>::max());
    label->setColorToken(token);
    label->setFont(ui::text_font(rem_size, weight));
    QObject::connect(&ui::GlobalTheme::global(), &ui::GlobalTheme::changed, label,
                     [label, rem_size, weight] { label->setFont(ui::text_font(rem_size, weight)); });
    return label;
}

QWidget* entry_card(DictionaryPage& page, const dictionary::DictionaryEntry& e) {
    auto* card = new Box(QMargins(ui::rem(0.75), ui::rem(0.75), ui::rem(0.75), ui::rem(0.75)),
                         ui::rem(0.5), ui::rem(0.5));
    card->setObjectName(QString("dictionary-entry-%1").arg(e.id));
    card->set_fill(token("secondary.background"));
    card->set_border(token("border"));

    auto* texts = new QWidget();
    auto* column = column_layout(texts, ui::rem(0.25));
    auto* term = card_text(QString::fromStdString(e.term), 1, QFont::Medium, "foreground");
    term->setObjectName(QString("dictionary-entry-term-%1").arg(e.id));
    column->addWidget(term);
    column->addWidget(card_text(e.aliases.empty() ? QString("无别名") : join(e.aliases, " / "),
                                0.75, QFont::Normal, "muted.foreground"));
    auto* status = new ThemedLabel(QString::fromStdString(entry_status_line(e)), 0.75,
                                   QFont::Normal, "muted.foreground");
    status->setObjectName(QString("dictionary-entry-status-%1").arg(e.id));
    column->addWidget(status);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(ui::rem(0.5));
    auto* toggle = new ui::Button(QString("toggle-dictionary-entry-%1").arg(e.id),
                                  e.enabled ? "禁用" : "启用", ui::Button::Style::Outline);
    auto* edit = new ui::Button(QString("edit-dictionary-entry-%1").arg(e.id), "编辑",
                                ui::Button::Style::Outline);
    auto* remove = new ui::Button(QString("delete-dictionary-entry-%1").arg(e.id), "删除",
                                  ui::Button::Style::Danger);
    const int64_t id = e.id;
    const bool enabled = e.enabled;
    QObject::connect(toggle, &QAbstractButton::clicked, &page,
                     [&page, id, enabled] { page.toggle_dictionary_entry_enabled(id, !enabled); });
    QObject::connect(edit, &QAbstractButton::clicked, &page,
                     [&page, e] { page.start_dictionary_edit(e); });
    QObject::connect(remove, &QAbstractButton::clicked, &page,
                     [&page, id] { page.delete_dictionary_entry(id); });
    buttons->addWidget(toggle);
    buttons->addWidget(edit);
    buttons->addWidget(remove);

    auto* row = new QHBoxLayout();
    row->setSpacing(ui::rem(0.75));
    row->addWidget(texts, 1, Qt::AlignTop);
    row->addLayout(buttons);
    row->setAlignment(buttons, Qt::AlignTop);
    card->column()->addLayout(row);
    return card;
}

}  // namespace

std::string entry_status_line(const dictionary::DictionaryEntry& e) {
    const std::string hits =
        e.last_matched_at ? fmt::format("命中 {} 次，最近一次 {}", e.match_count, *e.last_matched_at)
                          : fmt::format("命中 {} 次", e.match_count);
    return fmt::format("状态：{} · {}", e.enabled ? "已启用" : "已禁用", hits);
}

DictionaryPage::DictionaryPage(PageHost& host) : SectionPage(host) {
    // The entries page.
    auto* open_presets = new ui::Button("open-dictionary-presets-page", "进入预设库",
                                        ui::Button::Style::Outline);
    connect(open_presets, &QAbstractButton::clicked, this, [this] { show_preset_page(true); });
    QWidget* heading = heading_with_control(
        section_heading("个人词典",
                        QString("词典会把标准词和候选写法交给 LLM 结合上下文判断；高置信纠正会记录为学习事件。")),
        open_presets, Qt::AlignTop);

    auto* content = new QWidget();
    auto* column = column_layout(content, ui::rem(1));

    auto* form = new QWidget();
    auto* form_column = column_layout(form, ui::rem(0.75));
    term_input_ = new ui::Input("dictionary-term-input");
    term_input_->setPlaceholderText("输入标准词，例如 ChatGPT");
    term_input_->setClearButtonEnabled(true);
    form_column->addWidget(field("标准词", term_input_));
    // One alias a line: an alias may hold a space, so the line feed that separates the aliases
    // of an edited entry must show as a line break.
    aliases_input_ = new ui::TextArea("dictionary-aliases-input");
    aliases_input_->setPlaceholderText("输入别名，使用逗号或换行分隔");
    auto* help = new ThemedLabel(
        "这些写法会作为候选交给 LLM 判断是否应改成标准词。使用逗号、中文逗号、分号或换行分隔，例如：chat gpt，chatgpt，查特鸡皮提",
        0.75, QFont::Normal, "muted.foreground");
    help->setWordWrap(true);
    form_column->addWidget(field("候选写法 / 常见误识别", aliases_input_, help));
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(ui::rem(0.5));
    save_button_ = new ui::Button("save-dictionary-entry", "新增词条", ui::Button::Style::Primary);
    clear_button_ = new ui::Button("clear-dictionary-entry-form", "清空", ui::Button::Style::Outline);
    connect(save_button_, &QAbstractButton::clicked, this, [this] { save_dictionary_entry(); });
    connect(clear_button_, &QAbstractButton::clicked, this, [this] {
        reset_form();
        this->host().notify();
    });
    buttons->addWidget(save_button_);
    buttons->addWidget(clear_button_);
    buttons->addStretch(1);
    form_column->addLayout(buttons);
    column->addWidget(form);

    count_ = new ThemedLabel({}, 0.875, QFont::Normal, "muted.foreground");
    count_->setObjectName("dictionary-count");
    column->addWidget(count_);
    error_box_ = new ErrorBox("dictionary-error");
    column->addWidget(error_box_);
    empty_notice_ = notice_box("dictionary-empty", "还没有词条。先添加标准词和常见误识别别名。");
    column->addWidget(empty_notice_);
    list_ = new QWidget();
    list_->setObjectName("dictionary-entry-list");
    list_column_ = column_layout(list_, ui::rem(0.5));
    column->addWidget(list_);

    auto* entries_page = scroll_section(heading, content);
    entries_scroll_ = entries_page->findChild<QScrollArea*>("section-body");
    preset_page_ = new PresetPage(*this);

    pages_ = new QStackedWidget();
    pages_->addWidget(entries_page);
    pages_->addWidget(preset_page_);
    auto* layout = column_layout(this, 0);
    layout->addWidget(pages_);

    auto listed = dictionary::list_entries();
    if (listed) {
        entries_ = std::move(*listed);
    } else {
        error_ = listed.error().top();
    }
}

void DictionaryPage::entered() {
    reload_dictionary_entries();
}

void DictionaryPage::reload_dictionary_entries() {
    auto listed = dictionary::list_entries();
    if (listed) {
        entries_ = std::move(*listed);
        error_.reset();
    } else {
        entries_.clear();
        error_ = listed.error().top();
    }
    cards_stale_ = true;
}

void DictionaryPage::set_dictionary_form_values(const QString& term, const QString& aliases) {
    term_input_->setValue(term);
    aliases_input_->setValue(aliases);
}

void DictionaryPage::start_dictionary_edit(const dictionary::DictionaryEntry& entry) {
    editing_id_ = entry.id;
    error_.reset();
    set_dictionary_form_values(QString::fromStdString(entry.term), join(entry.aliases, "\n"));
    host().notify();
}

void DictionaryPage::save_dictionary_entry() {
    const std::string term = term_input_->text().toStdString();
    const std::vector<std::string> aliases =
        dictionary::parse_aliases_input(aliases_input_->text().toStdString());
    const core::Status saved = editing_id_ ? dictionary::update_entry(*editing_id_, term, aliases)
                                           : dictionary::create_entry(term, aliases);
    if (!saved) {
        error_ = saved.error().top();
    } else {
        reload_dictionary_entries();
        reset_form();
    }
    host().notify();
}

void DictionaryPage::delete_dictionary_entry(int64_t id) {
    if (const core::Status deleted = dictionary::delete_entry(id); !deleted) {
        error_ = deleted.error().top();
    } else {
        reload_dictionary_entries();
        if (editing_id_ == id) reset_form();
    }
    host().notify();
}

void DictionaryPage::toggle_dictionary_entry_enabled(int64_t id, bool enabled) {
    if (const core::Status set = dictionary::set_entry_enabled(id, enabled); !set)
        error_ = set.error().top();
    else
        reload_dictionary_entries();
    host().notify();
}

void DictionaryPage::reset_form() {
    editing_id_.reset();
    error_.reset();
    set_dictionary_form_values({}, {});
}

void DictionaryPage::show_preset_page(bool shown) {
    showing_preset_page_ = shown;
    error_.reset();
    host().notify();
}

void DictionaryPage::rebuild_cards() {
    // A focused button that goes away hands the focus to the next card, and the scroll area
    // follows it: the list would jump. Keep the place, and give the focus back to the same
    // button of the same entry, or of the card that took the place of a deleted one.
    auto* area = qobject_cast<QScrollArea*>(entries_scroll_);
    const int scrolled = area ? area->verticalScrollBar()->value() : 0;
    QString focused_kind, focused_id;
    int focused_index = -1;
    if (QWidget* focus = QApplication::focusWidget(); focus && list_->isAncestorOf(focus)) {
        const QString name = focus->objectName();
        focused_kind = name.left(name.lastIndexOf('-') + 1);
        for (int i = 0; i < list_column_->count(); ++i)
            if (list_column_->itemAt(i)->widget()->isAncestorOf(focus)) focused_index = i;
        focused_id = name.mid(focused_kind.size());
        focus->clearFocus();
    }

    // The clicked card's button may still be on the stack: old cards go at the next turn.
    while (QLayoutItem* item = list_column_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    for (const auto& e : entries_) {
        QWidget* card = entry_card(*this, e);
        list_column_->addWidget(card);
        card->show();
    }
    cards_stale_ = false;

    if (!focused_kind.isEmpty()) {
        QWidget* target = list_->findChild<QWidget*>(focused_kind + focused_id);
        if (!target && focused_index >= 0 && list_column_->count() > 0) {
            QWidget* card = list_column_->itemAt(std::min(focused_index, list_column_->count() - 1))->widget();
            for (QWidget* w : card->findChildren<QWidget*>())
                if (w->objectName().startsWith(focused_kind)) target = w;
        }
        if (target) target->setFocus(Qt::OtherFocusReason);
    }
    if (area) {
        // The new cards are laid out when the events are next handled; until then the range
        // may be too short for the old place.
        area->widget()->layout()->activate();
        area->verticalScrollBar()->setValue(scrolled);
        QTimer::singleShot(0, area, [area, scrolled] { area->verticalScrollBar()->setValue(scrolled); });
    }
}

void DictionaryPage::render() {
    pages_->setCurrentIndex(showing_preset_page_ ? 1 : 0);
    if (showing_preset_page_) {
        preset_page_->render();
        return;
    }
    const bool editing = editing_id_.has_value();
    save_button_->setText(editing ? "更新词条" : "新增词条");
    clear_button_->setText(editing ? "取消编辑" : "清空");
    save_button_->updateGeometry();
    clear_button_->updateGeometry();
    count_->setText(QString("共 %1 条").arg(entries_.size()));
    error_box_->set_message(error_);
    empty_notice_->setVisible(entries_.empty());
    list_->setVisible(!entries_.empty());
    if (cards_stale_) rebuild_cards();
}

}  // namespace sonvik::components::main_window

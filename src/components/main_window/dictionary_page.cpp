/*
 * Shows the dictionary as a form above a list of cards and sends the user's writes to the database
 * from a worker. A save, delete or toggle is queued, runs off the UI thread, and hands back an
 * answer that reloads the list, puts scroll position and focus back, and calls host().notify().
 * The list knows its entries by place and id; their texts are read in batches when a row is filled
 * and kept in read_ until a reload finds them changed. Handlers change the members, and render()
 * copies those into the widgets, so a change to what the cards show also has to set rows_stale_.
 */
#include "components/main_window/dictionary_page.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "components/main_window/page_boxes.h"
#include "components/main_window/preset_page.h"
#include "core/workers.h"
#include "ui/button.h"
#include "ui/clamped_label.h"
#include "ui/input.h"
#include "ui/text_area.h"
#include "ui/theme.h"
#include "ui/tokens.h"
#include "ui/virtual_list.h"

namespace sonvik::components::main_window {

namespace {

// The separator goes between the parts and not after the last: "a" and "b" with " / " give "a /
// b". No parts give an empty string.
QString join(const std::vector<std::string>& parts, std::string_view sep) {
    return QString::fromStdString(fmt::format("{}", fmt::join(parts, sep)));
}

// A label above an input, both the full width.
QWidget* field(const QString& title, QWidget* input, QWidget* help = nullptr) {
    auto* block = new QWidget();
    auto* column = column_layout(block, ui::rem(0.5));
    column->addWidget(new ThemedLabel(title, 0.875, QFont::Medium));
    column->addWidget(input);
    if (help)
        column->addWidget(help);
    return block;
}

// A card text on as many lines as it needs, breaking inside a word too: a term or alias without
// spaces (a pasted address) must not make its card, and with it the page, wider than the window.
ui::ClampedLabel* card_text(double rem_size, QFont::Weight weight, const char* token) {
    // No text of an entry comes near this many lines; the card's height follows the text.
    constexpr int WHOLE_TEXT = 100000;
    auto* label = new ui::ClampedLabel({}, WHOLE_TEXT);
    label->setColorToken(token);
    label->setFont(ui::text_font(rem_size, weight));
    // The label is the connection's context object, so Qt drops the connection with it and the
    // lambda cannot run on a deleted label. The font is asked for again because the one set above
    // was worked out for the theme of that moment.
    QObject::connect(
        &ui::GlobalTheme::global(), &ui::GlobalTheme::changed, label,
        [label, rem_size, weight] { label->setFont(ui::text_font(rem_size, weight)); });
    return label;
}

// Gaps and paddings of a card and of the list around it.
constexpr double CARD_PADDING = 0.75;
// Stands between the three texts of a card, so row_height() counts it twice.
constexpr double TEXT_GAP = 0.25;
constexpr double CARD_GAP = 0.5;
// The heading, the form and the cards all take this same right margin, which keeps their right
// edges in line.
constexpr double LIST_PADDING_RIGHT = 1.5;

// One row of the list: an entry's card and the gap below it, filled again for another entry
// as the list scrolls.
class EntryCard : public QWidget {
public:
    // Builds the widgets without an entry. Texts and object names stay unset until show_entry(),
    // so a new card has to be given its entry before it is shown.
    EntryCard(DictionaryPage& page, QWidget* parent) : QWidget(parent), page_(page) {
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, ui::rem(LIST_PADDING_RIGHT), ui::rem(CARD_GAP));
        const int pad = ui::rem(CARD_PADDING);
        card_ = new Box(QMargins(pad, pad, pad, pad), ui::rem(0.5), ui::rem(0.5));
        card_->set_fill(token("secondary.background"));
        card_->set_border(token("border"));
        outer->addWidget(card_);

        auto* texts = new QWidget();
        auto* column = column_layout(texts, ui::rem(TEXT_GAP));
        term_ = card_text(1, QFont::Medium, "foreground");
        aliases_ = card_text(0.75, QFont::Normal, "muted.foreground");
        status_ = card_text(0.75, QFont::Normal, "muted.foreground");
        column->addWidget(term_);
        column->addWidget(aliases_);
        column->addWidget(status_);
        // Takes the spare height when the buttons are taller than the texts, so that the texts
        // stay together at the top.
        column->addStretch(1);

        auto* buttons = new QHBoxLayout();
        buttons->setSpacing(ui::rem(0.5));
        toggle_ = new ui::Button({}, {}, ui::Button::Style::Outline);
        edit_ = new ui::Button({}, "编辑", ui::Button::Style::Outline);
        remove_ = new ui::Button({}, "删除", ui::Button::Style::Danger);
        // The card may be filled for another entry by the time a handler returns.
        connect(toggle_, &QAbstractButton::clicked, this, [this] {
            const int64_t id = entry_.id;
            // The state wanted is the opposite of the one on the card. While an earlier toggle is
            // unanswered the card already shows its target, so a second click asks for the way
            // back.
            const bool enabled = entry_.enabled;
            page_.toggle_dictionary_entry_enabled(id, !enabled);
        });
        connect(edit_, &QAbstractButton::clicked, this, [this] {
            const dictionary::DictionaryEntry entry = entry_;
            page_.start_dictionary_edit(entry);
        });
        connect(remove_, &QAbstractButton::clicked, this, [this] {
            const int64_t id = entry_.id;
            page_.delete_dictionary_entry(id);
        });
        buttons->addWidget(toggle_);
        buttons->addWidget(edit_);
        buttons->addWidget(remove_);

        auto* row = new QHBoxLayout();
        row->setSpacing(ui::rem(0.75));
        // The stretch gives the texts the width the buttons leave over.
        row->addWidget(texts, 1);
        row->addLayout(buttons);
        row->setAlignment(buttons, Qt::AlignTop);
        card_->column()->addLayout(row, 1);
    }

    // Refills the whole card, object names included. reload_in_place() finds the matching button
    // on another card by the part of these names before the id.
    void show_entry(const dictionary::DictionaryEntry& e) {
        // A copy, since a reload may erase the entry from read_ while this card is still on the
        // screen.
        entry_ = e;
        const QString id = QString::number(e.id);
        card_->setObjectName("dictionary-entry-" + id);
        term_->setObjectName("dictionary-entry-term-" + id);
        aliases_->setObjectName("dictionary-entry-aliases-" + id);
        status_->setObjectName("dictionary-entry-status-" + id);
        toggle_->setObjectName("toggle-dictionary-entry-" + id);
        edit_->setObjectName("edit-dictionary-entry-" + id);
        remove_->setObjectName("delete-dictionary-entry-" + id);
        term_->setText(QString::fromStdString(e.term));
        aliases_->setText(e.aliases.empty() ? QString("无别名") : join(e.aliases, " / "));
        status_->setText(QString::fromStdString(entry_status_line(e)));
        toggle_->setText(e.enabled ? "禁用" : "启用");
        // The two captions may differ in width, so the layout has to ask for the button's size
        // again.
        toggle_->updateGeometry();
    }

private:
    DictionaryPage& page_;
    // What the buttons act on. With a toggle pending, its enabled flag is the state asked for and
    // not yet the stored one.
    dictionary::DictionaryEntry entry_;
    Box* card_;
    ui::ClampedLabel* term_;
    ui::ClampedLabel* aliases_;
    ui::ClampedLabel* status_;
    ui::Button* toggle_;
    ui::Button* edit_;
    ui::Button* remove_;
};

// The part of an element's name before its entry id: "toggle-dictionary-entry-".
QString kind_of(const QString& name) {
    // "toggle-dictionary-entry-12" gives "toggle-dictionary-entry-". For a name without a dash
    // lastIndexOf() is -1, so the result is empty, which reload_in_place() takes as no button to
    // look for.
    return name.left(name.lastIndexOf('-') + 1);
}

}  // namespace

// The time of the last hit is left out when there is none: an enabled entry without hits reads
// "状态：已启用 · 命中 0 次".
std::string entry_status_line(const dictionary::DictionaryEntry& e) {
    const std::string hits = e.last_matched_at ? fmt::format("命中 {} 次，最近一次 {}",
                                                             e.match_count, *e.last_matched_at)
                                               : fmt::format("命中 {} 次", e.match_count);
    return fmt::format("状态：{} · {}", e.enabled ? "已启用" : "已禁用", hits);
}

// Builds the entries page and loads the places. The texts that depend on state, such as the count,
// stay unset until render().
DictionaryPage::DictionaryPage(PageHost& host) : SectionPage(host) {
    // The entries page.
    auto* open_presets =
        new ui::Button("open-dictionary-presets-page", "进入预设库", ui::Button::Style::Outline);
    connect(open_presets, &QAbstractButton::clicked, this, [this] { show_preset_page(true); });
    QWidget* heading = heading_with_control(
        section_heading(
            "个人词典",
            QString(
                "词典会把标准词和候选写法交给 LLM 结合上下文判断；高置信纠正会记录为学习事件。")),
        open_presets, Qt::AlignTop);

    top_ = new QWidget();
    top_->setObjectName("dictionary-top");
    top_column_ = column_layout(top_, ui::rem(1));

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
        "这些写法会作为候选交给 LLM "
        "判断是否应改成标准词。使用逗号、中文逗号、分号或换行分隔，例如：chat "
        "gpt，chatgpt，查特鸡皮提",
        0.75, QFont::Normal, "muted.foreground");
    help->setWordWrap(true);
    form_column->addWidget(field("候选写法 / 常见误识别", aliases_input_, help));
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(ui::rem(0.5));
    save_button_ = new ui::Button("save-dictionary-entry", "新增词条", ui::Button::Style::Primary);
    clear_button_ =
        new ui::Button("clear-dictionary-entry-form", "清空", ui::Button::Style::Outline);
    connect(save_button_, &QAbstractButton::clicked, this, [this] { save_dictionary_entry(); });
    // Also the way out of editing: reset_form() drops editing_id_, so the next save creates an
    // entry.
    connect(clear_button_, &QAbstractButton::clicked, this, [this] {
        reset_form();
        // The constructor's parameter hides the method of the same name, hence this->.
        this->host().notify();
    });
    buttons->addWidget(save_button_);
    buttons->addWidget(clear_button_);
    buttons->addStretch(1);
    form_column->addLayout(buttons);
    top_column_->addWidget(form);

    count_ = new ThemedLabel({}, 0.875, QFont::Normal, "muted.foreground");
    count_->setObjectName("dictionary-count");
    top_column_->addWidget(count_);
    error_box_ = new ErrorBox("dictionary-error");
    top_column_->addWidget(error_box_);
    empty_notice_ = notice_box("dictionary-empty", "还没有词条。先添加标准词和常见误识别别名。");
    top_column_->addWidget(empty_notice_);
    // The right margin sits on the widget and not on its layout, because render() sets all four
    // margins of top_column_ anew.
    top_->setContentsMargins(0, 0, ui::rem(LIST_PADDING_RIGHT), 0);

    // The form and the cards scroll together below the heading, as the other pages' content.
    list_ = new ui::VirtualList("dictionary-entry-list");
    list_->setHeader(top_);
    // An estimate for cards not measured yet; their real height depends on how their texts wrap.
    list_->setItemHeight(row_height());
    list_->setMeasuresRows(true);
    list_->setRowFactory([this](int index, QWidget* recycled, QWidget* parent) {
        return fill_row(index, recycled, parent);
    });
    // Fonts and rem sizes may change with the theme, so the estimate is worked out again and the
    // cards in view are marked for refilling by the next update_list().
    connect(&ui::GlobalTheme::global(), &ui::GlobalTheme::changed, this, [this] {
        rows_stale_ = true;
        list_->setItemHeight(row_height());
    });

    auto* entries_page = new QWidget();
    auto* entries_column = column_layout(entries_page, ui::rem(1));
    heading->setContentsMargins(0, 0, ui::rem(LIST_PADDING_RIGHT), 0);
    entries_column->addWidget(heading);
    entries_column->addWidget(list_, 1);

    pages_ = new QStackedWidget();
    // Added first, so its index is 0, which render() relies on.
    pages_->addWidget(entries_page);
    auto* layout = column_layout(this, 0);
    layout->addWidget(pages_);

    reload_dictionary_entries();
}

// The stacked widget takes ownership of the page, and preset_page_ stays set from then on, so
// later visits find the same page in the state it was left in.
PresetPage* DictionaryPage::preset_page() {
    if (!preset_page_) {
        preset_page_ = new PresetPage(*this);
        pages_->addWidget(preset_page_);
    }
    return preset_page_;
}

// Adds up the three texts and their gaps, or the button if that is taller, then the paddings and
// the gap below the card. With a rem of 16 pixels, lines of 20 and 16 and a button of 30, the
// texts take 20 + 32 + 8 = 60, and the row 60 + 24 + 2 + 8 = 94.
int DictionaryPage::row_height() const {
    const auto line = [](double rem_size, QFont::Weight weight) {
        return QFontMetrics(ui::text_font(rem_size, weight)).lineSpacing();
    };
    const int texts =
        line(1, QFont::Medium) + 2 * line(0.75, QFont::Normal) + 2 * ui::rem(TEXT_GAP);
    const int inside = std::max(texts, ui::Button(QString(), "禁用").sizeHint().height());
    return inside + 2 * ui::rem(CARD_PADDING) + 2 + ui::rem(CARD_GAP);
}

// Entries may have been written elsewhere while another page was open.
void DictionaryPage::entered() {
    reload_dictionary_entries();
}

// Brings places_ up to date and drops from read_ what may no longer be true. The widgets are left
// alone: the cards follow at the next update_list().
void DictionaryPage::reload_dictionary_entries() {
    rows_stale_ = true;
    // Only the entries written since the last reload are read again, unless another program
    // changed the file.
    auto updated = dictionary::update_entry_places(places_, places_cursor_);
    // After a failure the places and the cursor go together. A cursor kept without its places
    // would make the next reload bring only the later changes into an empty list.
    if (!updated) {
        places_.clear();
        read_.clear();
        places_cursor_ = {};
        error_ = updated.error().top();
        return;
    }
    // Without a list of ids anything may have changed, so all the texts go. With one, the rest
    // stays: if 4, 7 and 9 are held and 7 was written, only 7 is read again.
    if (!*updated)
        read_.clear();
    else
        for (int64_t id : **updated)
            read_.erase(id);
    error_.reset();
}

// Gives a pointer into read_, or null when the index is past the end, the read fails or the entry
// is gone. Reading more entries does not move it, as unordered_map keeps its elements in place,
// but a reload may erase what it points to, so it must not be kept across one.
const dictionary::DictionaryEntry* DictionaryPage::shown_entry(size_t index) {
    if (index >= places_.size())
        return nullptr;
    const int64_t id = places_[index].id;
    if (auto known = read_.find(id); known != read_.end())
        return &known->second;
    // Read for this card and the ones around it, which scrolling shows next.
    std::vector<int64_t> ids;
    // The test keeps the unsigned subtraction from wrapping. Index 5 asks for places 0 to 52,
    // index 100 for 84 to 147, cut off at the end of the list, and entries already held are
    // skipped.
    const size_t from = index >= 16 ? index - 16 : 0;
    for (size_t i = from; i < std::min(places_.size(), index + 48); ++i)
        if (!read_.contains(places_[i].id))
            ids.push_back(places_[i].id);
    auto read = dictionary::read_entries(ids);
    if (!read) {
        // Set on the box directly, since scrolling can fill a row with no render() to follow.
        error_ = read.error().top();
        error_box_->set_message(error_);
        return nullptr;
    }
    for (auto& placed : *read)
        read_.insert_or_assign(placed.entry.id, std::move(placed.entry));
    // Looked up again because the entry may have been deleted since its place was loaded, and then
    // the read does not bring it.
    auto found = read_.find(id);
    return found == read_.end() ? nullptr : &found->second;
}

std::optional<dictionary::DictionaryEntry> DictionaryPage::entry_at(size_t index) {
    const dictionary::DictionaryEntry* entry = shown_entry(index);
    return entry ? std::optional(*entry) : std::nullopt;
}

QWidget* DictionaryPage::fill_row(int index, QWidget* recycled, QWidget* parent) {
    // An entry gone since the reload (deleted by a dictation's learning, say) has no card.
    const dictionary::DictionaryEntry* entry = shown_entry(static_cast<size_t>(index));
    if (!entry)
        return nullptr;
    // Null both for no recycled widget and for one of another type; either way a new card is made.
    auto* card = dynamic_cast<EntryCard*>(recycled);
    if (!card)
        card = new EntryCard(*this, parent);
    // A pending toggle is laid over a copy, and read_ keeps the stored state. If the write fails,
    // the card falls back to that state without another read.
    if (auto toggling = toggling_.find(entry->id); toggling != toggling_.end()) {
        dictionary::DictionaryEntry shown = *entry;
        shown.enabled = toggling->second.first;
        card->show_entry(shown);
    } else {
        card->show_entry(*entry);
    }
    return card;
}

// Works in three steps whose order matters: note where the cards and the focus are, reload and
// update the list, then set the offset and the focus from the new positions. With no acted entry,
// any card in view can be the anchor.
void DictionaryPage::reload_in_place(std::optional<int64_t> acted) {
    const int offset = list_->offset();
    // The first card in view that stays where it is in the list (the one acted on moves or
    // goes), and where it is on the screen.
    std::optional<int64_t> anchor;
    int anchor_y = 0;
    const auto [first, last] = list_->shownRange();
    for (int i = std::max(first, 0); i <= last && i < int(places_.size()); ++i) {
        if (places_[size_t(i)].id != acted) {
            anchor = places_[size_t(i)].id;
            anchor_y = list_->rowTop(i);
            break;
        }
    }
    // Has to be asked before the reload, while row 0 is still the old first card.
    const bool top_in_view = list_->rowTop(0) >= 0;
    QWidget* focus = QApplication::focusWidget();
    const int focus_row = list_->rowOf(focus);
    const QString focus_kind = focus_row >= 0 ? kind_of(focus->objectName()) : QString();
    const int focus_y = focus_row >= 0 ? list_->rowTop(focus_row) : 0;
    // A focused button that goes with its card would hand the focus to whatever comes next.
    if (focus_row >= 0)
        list_->setFocus(Qt::OtherFocusReason);

    reload_dictionary_entries();
    // The list must know the new rows before contentTop() and rowTop() are asked about them below.
    update_list();
    // While the top of the list is in view, an entry moved to the top shows there; further
    // down, the cards in view stay in their places.
    int next_offset = offset;
    // Scrolls so that the anchor has the same distance from the top of the view as before: if it
    // was at 120 and its place in the content is now 900, the offset becomes 780. If the anchor is
    // gone too, the old offset stays.
    if (!top_in_view && anchor) {
        for (size_t i = 0; i < places_.size(); ++i)
            if (places_[i].id == *anchor)
                next_offset = list_->contentTop(int(i)) - anchor_y;
    }
    list_->setOffset(next_offset);

    if (focus_row < 0)
        return;
    // The focus stays with the card acted on while it is in view, else on the same button of
    // the card now in its place, so that the next Tab goes on from where the user is.
    int target = -1;
    for (size_t i = 0; i < places_.size() && acted; ++i) {
        if (places_[i].id == *acted) {
            const int y = list_->rowTop(int(i));
            // A card partly out of view does not count, since focusing it would scroll the list
            // away from what the user looks at.
            if (y >= 0 && y + list_->rowHeight(int(i)) <= list_->viewport()->height())
                target = int(i);
            break;
        }
    }
    // Looks half a usual card below the old top edge, so a small shift of the rows does not pick
    // the neighbour above.
    if (target < 0)
        target = list_->indexAt(focus_y + list_->itemHeight() / 2);
    // No card lies there when the last one was deleted, so the last card in view takes over.
    if (target < 0)
        target = list_->shownRange().second;
    list_->ensureIndexVisible(target);
    // If the row has no widget or no button of that kind, the focus stays on the list itself,
    // where it was put before the reload.
    if (QWidget* card = list_->rowWidget(target)) {
        for (QWidget* w : card->findChildren<QWidget*>())
            if (!focus_kind.isEmpty() && w->objectName().startsWith(focus_kind))
                return w->setFocus(Qt::OtherFocusReason);
    }
}

// Refills the cards when their number changed or something marked them stale. Other calls leave
// them as they are, so render() may run often at little cost.
void DictionaryPage::update_list() {
    const int count = static_cast<int>(places_.size());
    if (list_->count() != count) {
        list_->setCount(count);
    } else if (rows_stale_) {
        list_->refresh();
    }
    rows_stale_ = false;
}

void DictionaryPage::set_dictionary_form_values(const QString& term, const QString& aliases) {
    term_input_->setValue(term);
    aliases_input_->setValue(aliases);
}

// Replaces whatever the form holds. From here on a save updates this entry, until the form is
// reset.
void DictionaryPage::start_dictionary_edit(const dictionary::DictionaryEntry& entry) {
    editing_id_ = entry.id;
    error_.reset();
    set_dictionary_form_values(QString::fromStdString(entry.term), join(entry.aliases, "\n"));
    host().notify();
}

// The running write stays at the front until it is answered, so a size of 1 after the push means
// nothing was running. With A, B and C queued in a row, A starts at once, B when A is answered,
// and C after B.
void DictionaryPage::queue_edit(std::function<Answer()> write) {
    edits_.push_back(std::move(write));
    if (edits_.size() == 1)
        run_next_edit();
}

void DictionaryPage::run_next_edit() {
    if (edits_.empty())
        return;
    // The page may be deleted while the write runs. The pointer is tested in the queued call, on
    // the UI thread, where widgets are deleted, so it cannot go between the test and the use.
    QPointer<DictionaryPage> self(this);
    // The task gets its own copy of the write, because the queue belongs to the UI thread and may
    // go with the page.
    const bool started =
        core::workers().start("dictionary-edit", [write = edits_.front(), self](std::stop_token) {
            Answer answer = write();
            // With qApp as the context the call is queued to the UI thread even if the page has
            // gone meanwhile.
            QMetaObject::invokeMethod(
                qApp,
                [self, answer = std::move(answer)] {
                    if (self)
                        self->edit_answered(answer);
                },
                Qt::QueuedConnection);
        });
    // The program is quitting: nothing more is written.
    if (!started)
        edits_.clear();
}

// The write leaves the queue before its answer runs, so edits_pending() no longer counts it when
// the answer notifies the host. The next write starts only after the answer has updated the page.
void DictionaryPage::edit_answered(Answer answer) {
    if (!edits_.empty())
        edits_.pop_front();
    answer();
    run_next_edit();
}

// Takes the form's values at the click, since the user may go on typing while the write waits. The
// raw texts travel along so that saved() can tell whether the form has changed. The write runs on
// a worker and must use these copies, not the page's members.
void DictionaryPage::save_dictionary_entry() {
    const QString term_text = term_input_->text();
    const QString aliases_text = aliases_input_->text();
    const std::string term = term_text.toStdString();
    const std::vector<std::string> aliases =
        dictionary::parse_aliases_input(aliases_text.toStdString());
    const std::optional<int64_t> edited = editing_id_;
    queue_edit([this, term, aliases, edited, term_text, aliases_text]() -> Answer {
        core::Status result = edited ? dictionary::update_entry(*edited, term, aliases)
                                     : dictionary::create_entry(term, aliases);
        return [this, edited, term_text, aliases_text, result] {
            saved(edited, term_text, aliases_text, result);
        };
    });
}

void DictionaryPage::saved(std::optional<int64_t> edited, const QString& term,
                           const QString& aliases, const core::Status& result) {
    if (!result) {
        // The form and editing_id_ stay as they are, so the user can correct the entry and save
        // again.
        error_ = result.error().top();
    } else {
        reload_in_place(edited);
        error_.reset();
        // What the user typed or chose since the save stays in the form.
        if (editing_id_ == edited && term_input_->text() == term &&
            aliases_input_->text() == aliases)
            reset_form();
    }
    host().notify();
}

void DictionaryPage::delete_dictionary_entry(int64_t id) {
    queue_edit([this, id]() -> Answer {
        core::Status deleted = dictionary::delete_entry(id);
        return [this, id, deleted] {
            if (!deleted) {
                error_ = deleted.error().top();
            } else {
                reload_in_place(id);
                // The form must not go on editing an entry that no longer exists. An edit of
                // another entry is left as it is.
                if (editing_id_ == id)
                    reset_form();
            }
            host().notify();
        };
    });
}

// Shows the new state at once and writes it later. Two quick clicks on an enabled entry make its
// record {false, 1} and then {true, 2}; the first answer leaves {true, 1}, and the second removes
// the record.
void DictionaryPage::toggle_dictionary_entry_enabled(int64_t id, bool enabled) {
    auto& [state, count] = toggling_[id];
    state = enabled;
    ++count;
    // The number of entries has not changed, so without this update_list() would leave the card
    // with its old state.
    rows_stale_ = true;
    host().notify();
    queue_edit([this, id, enabled]() -> Answer {
        core::Status set = dictionary::set_entry_enabled(id, enabled);
        return [this, id, set] { toggled(id, set); };
    });
}

void DictionaryPage::toggled(int64_t id, const core::Status& result) {
    // Counted down for failed writes as well, and before the reload: once the last one is
    // answered, the card must be filled from the stored state again.
    if (auto toggling = toggling_.find(id);
        toggling != toggling_.end() && --toggling->second.second == 0)
        toggling_.erase(toggling);
    if (!result) {
        error_ = result.error().top();
        // Nothing was written, so there is nothing to reload, but the card still shows the state
        // that was asked for.
        rows_stale_ = true;
    } else {
        reload_in_place(id);
    }
    host().notify();
}

// Clears the error too, so a caller with a message to show has to set it afterwards.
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

// Copies the state into the widgets of the page in front; the other one is left until it is shown.
void DictionaryPage::render() {
    if (showing_preset_page_) {
        // preset_page() builds the page if needed, so preset_page_ is set by the next line.
        pages_->setCurrentWidget(preset_page());
        preset_page_->render();
        return;
    }
    pages_->setCurrentIndex(0);
    const bool editing = editing_id_.has_value();
    save_button_->setText(editing ? "更新词条" : "新增词条");
    clear_button_->setText(editing ? "取消编辑" : "清空");
    save_button_->updateGeometry();
    clear_button_->updateGeometry();
    count_->setText(QString("共 %1 条").arg(places_.size()));
    error_box_->set_message(error_);
    empty_notice_->setVisible(places_.empty());
    // The cards start one gap below the form's last part.
    top_column_->setContentsMargins(0, 0, 0, places_.empty() ? 0 : ui::rem(1));
    // Comes after the error box is set: filling the rows may fail to read an entry and put its own
    // message there.
    update_list();
}

}  // namespace sonvik::components::main_window

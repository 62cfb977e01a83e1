/*
 * Shows the preset libraries as cards and imports their ticked entries into the dictionary. The
 * page's state is the keys in selected_ and expanded_: clicks change these and ask for a render,
 * and render derives ticks, counts, button texts and visibility from them. An import collects the
 * ticked keys and queues an edit with the owning DictionaryPage; the answer to that edit reloads
 * the entries and reports the outcome. The error text is the owner's too, and is only displayed
 * here.
 */
#include "components/main_window/preset_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "components/main_window/dictionary_page.h"
#include "components/main_window/page_boxes.h"
#include "dictionary/presets.h"
#include "ui/button.h"
#include "ui/switch.h"
#include "ui/tokens.h"

namespace sonvik::components::main_window {

namespace {

using dictionary::DICTIONARY_PRESET_LIBRARIES;
using dictionary::DictionaryPresetLibrary;

// A key that no library has gives nullptr, on which the callers return without doing anything. The
// result points into the library table, so there is nothing to free.
const DictionaryPresetLibrary* find_library(std::string_view key) {
    for (const auto& library : DICTIONARY_PRESET_LIBRARIES)
        if (library.key == key)
            return &library;
    return nullptr;
}

// Passes the length along because a string_view need not end in a zero byte. The text is copied,
// so a temporary such as a prefix joined to a key may be handed in.
QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), int(text.size()));
}

ThemedLabel* muted(const QString& text) {
    auto* l = new ThemedLabel(text, 0.75, QFont::Normal, "muted.foreground");
    l->setWordWrap(true);
    return l;
}

// Empty aliases are left out so that the joined line has no blank places: "a", "" and "b" give "a
// / b". With none left, the line says so instead of ending after the colon.
QString alias_line(const dictionary::DictionaryPresetEntry& e) {
    std::vector<std::string_view> aliases;
    for (std::string_view a : e.aliases)
        if (!a.empty())
            aliases.push_back(a);
    if (aliases.empty())
        return "无候选写法";
    return QString::fromStdString(fmt::format("候选写法：{}", fmt::join(aliases, " / ")));
}

}  // namespace

PresetPage::PresetPage(DictionaryPage& owner) : owner_(owner) {
    // Everything starts out ticked, as the text in the heading says. The keys of all libraries
    // share this one collection, so an entry key found in two libraries would be ticked or cleared
    // in both.
    for (const auto& library : DICTIONARY_PRESET_LIBRARIES)
        for (const auto& e : library.entries)
            selected_.insert(std::string(e.key));

    auto* back = new ui::Button("back-to-dictionary-entries", "返回词条管理",
                                ui::Button::Style::Default, ui::Icon::ArrowLeft);
    connect(back, &QAbstractButton::clicked, this, [this] { owner_.show_preset_page(false); });
    QWidget* heading = heading_with_control(
        section_heading("个人词典 / 预设库",
                        QString("可以一键导入一批常用词。每个预设词默认已勾选，导入前可以手动取消不"
                                "需要的词条；导入时会自动跳过重复项，并尽量补充不冲突的别名。")),
        back, Qt::AlignTop);

    auto* content = new QWidget();
    auto* column = column_layout(content, ui::rem(1));
    error_box_ = new ErrorBox("dictionary-preset-error");
    column->addWidget(error_box_);

    for (const auto& library : DICTIONARY_PRESET_LIBRARIES) {
        // The handlers below run long after this loop, so they capture this copy of the key by
        // value.
        const std::string key(library.key);
        LibraryCard card{key};
        auto* box = new Box(QMargins(ui::rem(0.75), ui::rem(0.75), ui::rem(0.75), ui::rem(0.75)),
                            ui::rem(0.75), ui::rem(0.5));
        box->setObjectName(q("dictionary-preset-library-" + key));
        box->set_fill(token("secondary.background"));
        box->set_border(token("border"));

        auto* texts = new QWidget();
        auto* tcol = column_layout(texts, ui::rem(0.25));
        tcol->addWidget(new ThemedLabel(q(library.title), 1, QFont::Medium));
        tcol->addWidget(muted(q(library.description)));
        card.summary = muted({});
        card.summary->setObjectName(q("dictionary-preset-summary-" + key));
        tcol->addWidget(card.summary);
        card.toggle = new ui::Button(q("dictionary-preset-toggle-" + key), "展开词条",
                                     ui::Button::Style::Ghost, ui::Icon::ChevronRight);
        card.import =
            new ui::Button(q("dictionary-preset-import-" + key), {}, ui::Button::Style::Primary);
        // The functions that change the expansion and the selection touch only the state, so each
        // handler asks for the render itself.
        connect(card.toggle, &QAbstractButton::clicked, this, [this, key] {
            toggle_dictionary_preset_library_expanded(key);
            owner_.page_host().notify();
        });
        connect(card.import, &QAbstractButton::clicked, this,
                [this, key] { import_dictionary_preset_library(key); });
        auto* top = new QHBoxLayout();
        top->setSpacing(ui::rem(0.75));
        top->addWidget(texts, 1, Qt::AlignTop);
        top->addWidget(card.toggle, 0, Qt::AlignTop);
        top->addWidget(card.import, 0, Qt::AlignTop);
        box->column()->addLayout(top);

        // This row and the word list are widgets of their own, so that render can hide them in a
        // folded card while the summary and the import button stay.
        card.controls = new QWidget();
        auto* controls = new QHBoxLayout(card.controls);
        controls->setContentsMargins(0, 0, 0, 0);
        controls->setSpacing(ui::rem(0.5));
        controls->addStretch(1);
        auto* all = new ui::Button(q("dictionary-preset-select-all-" + key), "全选",
                                   ui::Button::Style::Ghost);
        auto* none = new ui::Button(q("dictionary-preset-clear-all-" + key), "清空",
                                    ui::Button::Style::Ghost);
        connect(all, &QAbstractButton::clicked, this, [this, key] {
            set_dictionary_preset_library_selected(key, true);
            owner_.page_host().notify();
        });
        connect(none, &QAbstractButton::clicked, this, [this, key] {
            set_dictionary_preset_library_selected(key, false);
            owner_.page_host().notify();
        });
        controls->addWidget(all);
        controls->addWidget(none);
        box->column()->addWidget(card.controls);

        card.words = new QWidget();
        auto* words = column_layout(card.words, ui::rem(0.5));
        for (const auto& e : library.entries) {
            const std::string entry_key(e.key);
            auto* row = new QWidget();
            auto* row_layout = new QHBoxLayout(row);
            row_layout->setContentsMargins(ui::rem(0.5), ui::rem(0.5), ui::rem(0.5), ui::rem(0.5));
            row_layout->setSpacing(ui::rem(0.75));
            auto* tick = new ui::Checkbox(q("dictionary-preset-checkbox-" + entry_key));
            // The request is recorded in selected_, and the next render sets the tick from there.
            connect(tick, &ui::Checkbox::requested, this, [this, entry_key](bool checked) {
                set_entry_selected(entry_key, checked);
                owner_.page_host().notify();
            });
            row_layout->addWidget(tick, 0, Qt::AlignTop);
            auto* wtexts = new QWidget();
            auto* wcol = column_layout(wtexts, ui::rem(0.25));
            wcol->addWidget(new ThemedLabel(q(e.term), 0.875, QFont::Medium));
            wcol->addWidget(muted(q(e.description)));
            auto* aliases = muted(alias_line(e));
            aliases->setObjectName(q("dictionary-preset-aliases-" + entry_key));
            wcol->addWidget(aliases);
            row_layout->addWidget(wtexts, 1);
            words->addWidget(row);
            // Keeps each checkbox with its entry's key, which is how render finds its state and
            // counts per card.
            card.boxes.emplace_back(entry_key, tick);
        }
        box->column()->addWidget(card.words);
        column->addWidget(box);
        // Moved in last, once its pointers are all set. No handler refers to the card itself,
        // whose address changes with this move and again when the container grows.
        cards_.push_back(std::move(card));
    }

    // The same arrangement as SectionPage::set_body makes; this page has an owner in place of a
    // host and reaches the window through owner_.page_host().
    auto* layout = column_layout(this, 0);
    layout->addWidget(scroll_section(heading, content));
}

void PresetPage::render() {
    error_box_->set_message(owner_.error());
    for (LibraryCard& card : cards_) {
        // Counted from this card's own checkboxes, because selected_ covers all libraries. With 3
        // of 10 ticked, the summary shows 3 / 10 and the import button 3.
        size_t chosen = 0;
        for (auto& [key, tick] : card.boxes) {
            const bool on = selected_.contains(key);
            tick->setOn(on);
            chosen += on;
        }
        const bool open = expanded_.contains(card.key);
        card.summary->setText(
            QString("已选 %1 / %2 · 默认折叠").arg(chosen).arg(card.boxes.size()));
        card.toggle->setText(open ? "隐藏词条" : "展开词条");
        card.toggle->setIconKind(open ? ui::Icon::ChevronDown : ui::Icon::ChevronRight);
        // The new text can need another width, so the layout is told to ask for the size again;
        // the import button below gets the same for its changing count.
        card.toggle->updateGeometry();
        card.import->setText(QString("导入已选 %1 项").arg(chosen));
        card.import->setEnabled(chosen > 0);
        card.import->updateGeometry();
        card.controls->setVisible(open);
        card.words->setVisible(open);
    }
}

void PresetPage::toggle_dictionary_preset_library_expanded(const std::string& library_key) {
    // erase gives the number of keys removed: 1 means the card was open and is now folded, 0 means
    // it was folded and is opened by the insert.
    if (!expanded_.erase(library_key))
        expanded_.insert(library_key);
}

void PresetPage::set_dictionary_preset_library_selected(const std::string& library_key,
                                                        bool selected) {
    const DictionaryPresetLibrary* library = find_library(library_key);
    if (!library)
        return;
    // Only this library's keys are touched, so ticks in the other cards stay, unless they share a
    // key. Adding a key that is there or erasing one that is not changes nothing.
    for (const auto& e : library->entries) {
        if (selected)
            selected_.insert(std::string(e.key));
        else
            selected_.erase(std::string(e.key));
    }
}

void PresetPage::set_entry_selected(const std::string& entry_key, bool selected) {
    if (selected)
        selected_.insert(entry_key);
    else
        selected_.erase(entry_key);
}

void PresetPage::import_dictionary_preset_library(const std::string& library_key) {
    const DictionaryPresetLibrary* library = find_library(library_key);
    if (!library)
        return;
    // Collected at the click and in the library's own order, so ticks changed later do not alter
    // an import already queued.
    std::vector<std::string> keys;
    for (const auto& e : library->entries)
        if (selected_.contains(std::string(e.key)))
            keys.emplace_back(e.key);
    PageHost& host = owner_.page_host();
    // Render disables the button at a count of zero, so this handles a call that arrives with
    // nothing ticked all the same. An older error is cleared so that it does not stand beside the
    // notification.
    if (keys.empty()) {
        owner_.set_error(std::nullopt);
        host.show_notification("当前预设库没有选中的词条");
        return;
    }
    // The functions below capture this reference instead of `this`, so they depend on the owner
    // being alive and not on the preset page.
    DictionaryPage& owner = owner_;
    // The edit has two steps. The outer function runs the import and touches no widget; the
    // function it returns carries a copy of the result and makes all the calls on the owner and
    // the host. Anything that changes the page belongs in the inner one.
    owner.queue_edit([&owner, keys]() -> DictionaryPage::Answer {
        auto imported = dictionary::import_preset_entries_by_keys(keys);
        return [&owner, imported] {
            PageHost& host = owner.page_host();
            // On failure the entries are not reloaded and the ticks stay as they were, so the same
            // import can be tried again.
            if (!imported) {
                owner.set_error(imported.error().top());
                host.notify();
                return;
            }
            owner.reload_dictionary_entries();
            owner.set_error(std::nullopt);
            const auto& n = *imported;
            // Skipped entries alone count as nothing imported: 0 inserted, 0 aliases and 5 skipped
            // give the first text, while 0, 2 and 5 give the one with the counts.
            host.show_notification(
                n.inserted + n.aliases_added == 0
                    ? std::string("预设库没有导入新词条，重复或冲突项已跳过")
                    : fmt::format("预设库导入完成：新增 {} 条，补充别名 {} 条，跳过 {} 条",
                                  n.inserted, n.aliases_added, n.skipped));
        };
    });
}

}  // namespace sonvik::components::main_window

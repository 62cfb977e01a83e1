#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "components/main_window/page.h"
#include "dictionary/dictionary.h"

class QStackedWidget;
class QVBoxLayout;

namespace sonvik::ui {
class Button;
class Input;
class TextArea;
class VirtualList;
}  // namespace sonvik::ui

namespace sonvik::components::main_window {

class ErrorBox;
class PresetPage;

// The personal dictionary: a form that adds or edits a term with its aliases, and one card
// per entry with its hits, as tall as its whole text needs, in a list that builds only the cards in
// view and reads from the database only the entries they show. Its second page is the preset
// library.
class DictionaryPage : public SectionPage {
public:
    explicit DictionaryPage(PageHost& host);

    void render() override;
    void entered() override;

    void reload_dictionary_entries();
    void set_dictionary_form_values(const QString& term, const QString& aliases);
    void start_dictionary_edit(const dictionary::DictionaryEntry& entry);
    void save_dictionary_entry();
    void delete_dictionary_entry(int64_t id);
    void toggle_dictionary_entry_enabled(int64_t id, bool enabled);
    void reset_form();
    void show_preset_page(bool shown);

    // The entries as last loaded, in list order: their number, and one of them (read from
    // the database when no card has shown it since the reload; none when it cannot be read).
    size_t entry_count() const { return places_.size(); }
    std::optional<dictionary::DictionaryEntry> entry_at(size_t index);
    const std::optional<std::string>& error() const { return error_; }
    void set_error(std::optional<std::string> error) { error_ = std::move(error); }
    std::optional<int64_t> editing_id() const { return editing_id_; }
    bool showing_preset_page() const { return showing_preset_page_; }
    PageHost& page_host() const { return host(); }
    // Built the first time it is asked for: most visits never open it.
    PresetPage* preset_page();
    ui::VirtualList* list() const { return list_; }

    // A write of the dictionary: `write` runs on a worker, away from the UI thread, which
    // never waits for the database; the answer it returns runs on the UI thread once it is
    // done, unless the page has gone by then. Writes run one after another, in the order they
    // were asked for.
    using Answer = std::function<void()>;
    void queue_edit(std::function<Answer()> write);
    // Whether writes are still on their way.
    bool edits_pending() const { return !edits_.empty(); }

private:
    QWidget* fill_row(int index, QWidget* recycled, QWidget* parent);
    const dictionary::DictionaryEntry* shown_entry(size_t index);
    // Reloads after a successful write of `acted` (none: of the form), keeping the cards the
    // user looks at where they are and the keyboard focus where it was on the screen.
    void reload_in_place(std::optional<int64_t> acted);
    void update_list();
    void run_next_edit();
    void edit_answered(Answer answer);
    void saved(std::optional<int64_t> edited, const QString& term, const QString& aliases,
               const core::Status& result);
    void toggled(int64_t id, const core::Status& result);
    // The height of the usual card, with a line for its term and one for its aliases: what the
    // list counts for a card until it has measured it.
    int row_height() const;

    std::vector<dictionary::EntryPlace> places_;
    // Where the places stand in the run of the program's writes.
    db::ChangeCursor places_cursor_;
    // The entries read for the cards shown since the last reload.
    std::unordered_map<int64_t, dictionary::DictionaryEntry> read_;
    std::optional<std::string> error_;
    std::optional<int64_t> editing_id_;
    // The writes asked for and not answered yet; the first one is running.
    std::deque<std::function<Answer()>> edits_;
    // The state an entry is switched to by toggles not answered yet, and how many they are:
    // its card shows that state, so that a second click switches it back.
    std::map<int64_t, std::pair<bool, int>> toggling_;
    bool showing_preset_page_ = false;
    bool rows_stale_ = true;

    QStackedWidget* pages_;
    PresetPage* preset_page_ = nullptr;
    QWidget* top_;  // the form, the count, the error box and the empty notice, above the cards
    QVBoxLayout* top_column_;
    ui::Input* term_input_;
    ui::TextArea* aliases_input_;
    ui::Button* save_button_;
    ui::Button* clear_button_;
    QLabel* count_;
    ErrorBox* error_box_;
    QWidget* empty_notice_;
    ui::VirtualList* list_;
};

// "状态：已启用 · 命中 3 次，最近一次 2025-01-02 09:30:00".
std::string entry_status_line(const dictionary::DictionaryEntry& entry);

}  // namespace sonvik::components::main_window

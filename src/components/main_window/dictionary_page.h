#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "components/main_window/page.h"
#include "dictionary/dictionary.h"

class QStackedWidget;
class QVBoxLayout;

namespace sonvik::ui {
class Button;
class Input;
class TextArea;
}  // namespace sonvik::ui

namespace sonvik::components::main_window {

class ErrorBox;
class PresetPage;

// The personal dictionary: a form that adds or edits a term with its aliases, and one card
// per entry with its hits. Its second page is the preset library.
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

    const std::vector<dictionary::DictionaryEntry>& entries() const { return entries_; }
    const std::optional<std::string>& error() const { return error_; }
    void set_error(std::optional<std::string> error) { error_ = std::move(error); }
    std::optional<int64_t> editing_id() const { return editing_id_; }
    bool showing_preset_page() const { return showing_preset_page_; }
    PageHost& page_host() const { return host(); }
    PresetPage* preset_page() const { return preset_page_; }

private:
    void rebuild_cards();

    std::vector<dictionary::DictionaryEntry> entries_;
    std::optional<std::string> error_;
    std::optional<int64_t> editing_id_;
    bool showing_preset_page_ = false;
    bool cards_stale_ = true;

    QStackedWidget* pages_;
    PresetPage* preset_page_;
    ui::Input* term_input_;
    ui::TextArea* aliases_input_;
    ui::Button* save_button_;
    ui::Button* clear_button_;
    QLabel* count_;
    ErrorBox* error_box_;
    QWidget* empty_notice_;
    QWidget* list_;
    QVBoxLayout* list_column_;
    QWidget* entries_scroll_ = nullptr;
};

// "状态：已启用 · 命中 3 次，最近一次 2025-01-02 09:30:00".
std::string entry_status_line(const dictionary::DictionaryEntry& entry);

}  // namespace sonvik::components::main_window

/*
 * Declares a page widget that keeps two sets of keys, one for the selected entries and one for the
 * expanded libraries, beside a list of card records pointing at each library's widgets. The
 * methods address a library or an entry by its string key, so callers need no widget pointers.
 * Both sets are readable from outside only as const references.
 */
#pragma once

#include <set>
#include <string>
#include <vector>

#include <QWidget>

namespace sonvik::ui {
class Button;
class Checkbox;
}  // namespace sonvik::ui

class QLabel;

namespace sonvik::components::main_window {

class DictionaryPage;
class ErrorBox;

// The built-in word lists: one card per library, its words ticked by default, imported one
// library at a time into the personal dictionary.
class PresetPage : public QWidget {
public:
    explicit PresetPage(DictionaryPage& owner);

    void render();

    void toggle_dictionary_preset_library_expanded(const std::string& library_key);
    void set_dictionary_preset_library_selected(const std::string& library_key, bool selected);
    void import_dictionary_preset_library(const std::string& library_key);
    void set_entry_selected(const std::string& entry_key, bool selected);

    // Returns a live view of the set, not a copy: it follows later changes and ends with the page.
    const std::set<std::string>& selected_keys() const { return selected_; }
    const std::set<std::string>& expanded_libraries() const { return expanded_; }

private:
    struct LibraryCard {
        std::string key;
        QLabel* summary = nullptr;
        ui::Button* toggle = nullptr;
        ui::Button* import = nullptr;
        QWidget* controls = nullptr;
        QWidget* words = nullptr;
        std::vector<std::pair<std::string, ui::Checkbox*>> boxes = {};
    };

    // Held as a reference, so the owner must outlive every use the page makes of it.
    DictionaryPage& owner_;
    std::set<std::string> selected_;
    std::set<std::string> expanded_;
    std::vector<LibraryCard> cards_;
    ErrorBox* error_box_;
};

}  // namespace sonvik::components::main_window

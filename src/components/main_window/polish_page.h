#pragma once

#include <optional>
#include <string>

#include "components/main_window/page.h"

namespace sonvik::ui {
class Button;
class Input;
class Switch;
}  // namespace sonvik::ui

namespace sonvik::components::main_window {

class ErrorBox;

// Whether transcripts are polished, by which service, and the user's own Gemini key.
class PolishPage : public SectionPage {
public:
    explicit PolishPage(PageHost& host);

    void render() override;

    void toggle_polish();
    void set_polish_mode(const std::string& mode);
    // Stores the key field's whole text; runs on every edit.
    void save_api_key();

private:
    bool polish_enabled_;
    std::string polish_mode_;
    ui::Switch* polish_switch_;
    QWidget* options_;
    ui::Button* backend_button_;
    ui::Button* custom_button_;
    QLabel* mode_description_;
    QWidget* key_block_;
    ui::Input* api_key_input_;
    ErrorBox* key_error_box_;
    // Why the key in the field is not kept; none once a save went through.
    std::optional<std::string> key_error_;
};

}  // namespace sonvik::components::main_window

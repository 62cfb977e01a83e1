/*
 * Keeps the switch, the mode and the key error as members and copies them into the widgets at
 * render. The settings are read once, in the constructor; after that the switch and the mode
 * buttons change their member, store that one field through update_settings and ask the host for a
 * render. The key field works differently: its own text is the state, it is stored on every edit,
 * and render leaves it alone.
 */
#include "components/main_window/polish_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "components/main_window/page_boxes.h"
#include "logger.h"
#include "settings/settings.h"
#include "ui/button.h"
#include "ui/input.h"
#include "ui/switch.h"
#include "ui/tokens.h"

namespace sonvik::components::main_window {

namespace {

const logger::Target LOG{"sonvik::components::main_window::index"};

}  // namespace

PolishPage::PolishPage(PageHost& host) : SectionPage(host) {
    const settings::AppSettings s = settings::load();
    // Settings that hold neither field show polishing as on, through the backend.
    polish_enabled_ = s.llm.enable_polish.value_or(true);
    polish_mode_ = s.llm.polish_mode.value_or("backend");

    polish_switch_ = new ui::Switch("toggle-polish", this);
    connect(polish_switch_, &ui::Switch::requested, this, [this](bool on) {
        // The signal carries the wanted state but toggle_polish flips the present one, so a
        // request for the state already held must be dropped or it would end in the opposite.
        if (on != polish_enabled_)
            toggle_polish();
    });

    auto* content = new QWidget();
    auto* column = column_layout(content, ui::rem(0.75));
    options_ = new QWidget(content);
    auto* group = column_layout(options_, ui::rem(1));
    column->addWidget(options_);

    auto* mode_block = new QWidget(options_);
    auto* mode_column = column_layout(mode_block, ui::rem(0.5));
    mode_column->addWidget(new ThemedLabel("润色方式", 0.875, QFont::Medium));
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(ui::rem(0.5));
    backend_button_ = new ui::Button("mode-backend", "后端服务", ui::Button::Style::Outline);
    custom_button_ = new ui::Button("mode-custom", "直连 Gemini", ui::Button::Style::Outline);
    connect(backend_button_, &QAbstractButton::clicked, this,
            [this] { set_polish_mode("backend"); });
    connect(custom_button_, &QAbstractButton::clicked, this, [this] { set_polish_mode("custom"); });
    buttons->addWidget(backend_button_);
    buttons->addWidget(custom_button_);
    buttons->addStretch(1);
    mode_column->addLayout(buttons);
    mode_description_ = new ThemedLabel(QString(), 0.75, QFont::Normal, "muted.foreground");
    mode_description_->setObjectName("polish-mode-description");
    mode_description_->setWordWrap(true);
    mode_column->addWidget(mode_description_);
    group->addWidget(mode_block);

    key_block_ = new QWidget(options_);
    auto* key_column = column_layout(key_block_, ui::rem(0.5));
    key_column->addWidget(new ThemedLabel("API Key", 0.875, QFont::Medium));
    api_key_input_ = new ui::Input("api-key-input", key_block_);
    api_key_input_->setPlaceholderText("输入 Gemini API Key");
    api_key_input_->setMasked(true);
    // Filled in before `changed` is connected, so that loading the stored key cannot start a save.
    api_key_input_->setValue(QString::fromStdString(s.llm.api_key.value_or("")));
    connect(api_key_input_, &ui::Input::changed, this, [this] { save_api_key(); });
    key_column->addWidget(api_key_input_);
    key_error_box_ = new ErrorBox("api-key-error");
    key_column->addWidget(key_error_box_);
    group->addWidget(key_block_);

    set_body(heading_with_control(section_heading("LLM 润色"), polish_switch_, Qt::AlignVCenter),
             content);
}

void PolishPage::render() {
    polish_switch_->setOn(polish_enabled_);
    // Hides the mode and key blocks together. The widgets inside are still updated below, so they
    // are right when polishing is turned on again.
    options_->setVisible(polish_enabled_);
    // Any stored mode other than "backend" shows as the direct one, with the key field.
    const bool backend = polish_mode_ == "backend";
    backend_button_->setSelected(backend);
    custom_button_->setSelected(!backend);
    mode_description_->setText(
        backend ? "通过 backend_url 指向的后端服务润色，可用于本地、预发或生产环境"
                : "使用你自己的 Gemini API Key 直接调用模型");
    key_block_->setVisible(!backend);
    key_error_box_->set_message(key_error_);
}

// The member is flipped before the save and is not put back if that fails: the failure goes to the
// log and the page shows the new state.
void PolishPage::toggle_polish() {
    polish_enabled_ = !polish_enabled_;
    if (auto saved = update_settings([&](auto& s) { s.llm.enable_polish = polish_enabled_; });
        !saved)
        LOG.error("保存润色开关失败: {}", saved.error().chain());
    LOG.info("润色开关: {}", polish_enabled_ ? "开" : "关");
    host().notify();
}

// `mode` is stored as it comes; the buttons pass "backend" or "custom". As with the switch, a
// failed save is logged and the page keeps the new mode.
void PolishPage::set_polish_mode(const std::string& mode) {
    polish_mode_ = mode;
    if (auto saved = update_settings([&](auto& s) { s.llm.polish_mode = mode; }); !saved)
        LOG.error("保存润色模式失败: {}", saved.error().chain());
    LOG.info("润色模式已切换: {}", mode);
    host().notify();
}

void PolishPage::save_api_key() {
    const std::string text = api_key_input_->text().toStdString();
    auto store = [&](settings::AppSettings& s) {
        // An emptied field removes the key instead of storing an empty string, so the settings
        // have one form for having no key.
        if (text.empty())
            s.llm.api_key.reset();
        else
            s.llm.api_key = text;
    };
    // The error speaks of the keychain or the file, never of the key itself. The field keeps
    // showing the dots of a key that was not kept, so the page says so, and every keystroke
    // of the same failure adds nothing to it or to the log.
    const core::Status saved = update_settings(store);
    std::optional<std::string> failure;
    if (!saved) {
        // Logged only when no error stands yet. If a later edit fails for another reason, the
        // page's text changes but the log gets no new line.
        if (!key_error_)
            LOG.error("保存 API Key 失败: {}", saved.error().chain());
        failure =
            fmt::format("API Key 未能保存：{}。保存成功之前，直连 Gemini 润色无法使用这个 Key。",
                        saved.error().top());
    }
    // Comparing the optionals covers each case: none to none asks for no render, none to a text
    // shows the box, a text to none after a good save hides it, and a different text replaces the
    // old one.
    if (failure != key_error_) {
        key_error_ = std::move(failure);
        host().notify();
    }
}

}  // namespace sonvik::components::main_window

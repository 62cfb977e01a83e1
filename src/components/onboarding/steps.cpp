/*
 * Turns settings, the model manager's state and the permission flags into the texts and switches
 * of the onboarding steps. The functions keep no state and work from their arguments, except the
 * session check, which asks the platform layer. The hotkey texts build on one another: the
 * keyboard combination is named first, the mouse trigger is added to it, and the how-to-use list
 * puts the result into sentences. The problem lines start from the same combination text, so a
 * binding without one yields no problem line.
 */
#include "components/onboarding/steps.h"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>
#include <QString>

#include "hotkey/bindings.h"
#include "platform/desktop.h"

namespace sonvik::components::onboarding {

namespace {

// The count becomes a double before the divisions, which keeps the fraction: 1572864 bytes give
// "1.5".
std::string mebibytes(uint64_t bytes) {
    return fmt::format("{:.1f}", static_cast<double>(bytes) / 1024.0 / 1024.0);
}

}  // namespace

std::optional<std::string> keyboard_hotkey_display(const settings::HotkeySettings& binding) {
    if (!binding.keyboard_enabled)
        return std::nullopt;
    // A key made of blanks counts as no key, so the text can't end in a bare "+".
    if (QString::fromStdString(binding.key).trimmed().isEmpty())
        return std::nullopt;
    if (binding.modifiers.empty())
        return std::nullopt;
    std::vector<std::string> keys;
    // Modifiers keep the order in which the binding stores them, and one without a label appears
    // under its stored name.
    for (const std::string& modifier : binding.modifiers)
        keys.push_back(hotkey::modifier_key_label(modifier).value_or(modifier));
    // Going through QString upper-cases letters outside ASCII too, which a byte-wise conversion of
    // the UTF-8 text would not.
    keys.push_back(QString::fromStdString(binding.key).toUpper().toStdString());
    return fmt::format("{}", fmt::join(keys, "+"));
}

std::vector<std::string> active_trigger_displays(const settings::HotkeySettings& binding) {
    std::vector<std::string> displays;
    if (auto keyboard = keyboard_hotkey_display(binding))
        displays.push_back(std::move(*keyboard));
    // The mouse needs both its switch and a chosen button; mouse_button is optional and is read
    // only after this test.
    if (binding.mouse_enabled && binding.mouse_button) {
        const char* clicks =
            binding.mouse_click_mode == settings::MouseClickMode::Double ? "双击" : "单击";
        displays.push_back(fmt::format("鼠标侧键({}，{})", *binding.mouse_button, clicks));
    }
    return displays;
}

std::vector<std::string> how_to_use_lines(const settings::AppSettings& settings) {
    std::vector<std::string> lines;
    auto add_binding_line = [&](const settings::HotkeySettings& binding, const char* pattern) {
        const std::vector<std::string> displays = active_trigger_displays(binding);
        // A binding without a usable trigger adds nothing, so an enabled but incomplete binding
        // still leads to the fallback below.
        if (!displays.empty())
            lines.push_back(fmt::format(fmt::runtime(pattern), fmt::join(displays, " 或 ")));
    };
    if (settings.hotkey.enabled)
        add_binding_line(settings.hotkey, "按一下 {} 开始录音，再按一下结束");
    if (settings.hold_hotkey && settings.hold_hotkey->enabled)
        add_binding_line(*settings.hold_hotkey, "按住 {} 开始录音，松开后结束");
    if (lines.empty()) {
        // Even a switched-off binding's keys tell the user more than nothing would.
        lines.push_back(
            fmt::format("使用 {} 开始录音",
                        keyboard_hotkey_display(settings.hotkey).value_or("设置中的录音快捷键")));
    }
    // These two lines end the list in every case, so the result has three lines, or four when both
    // bindings are described.
    lines.emplace_back("对着麦克风说话");
    lines.emplace_back("转写结果自动输入到光标位置");
    return lines;
}

// Asks `problem` about the toggle binding first, then the hold binding, and keeps that order in
// the result. The bindings' `enabled` flags are not tested here: the callback gets the whole
// binding and decides. It must hold a function, because calling an empty std::function throws.
std::vector<std::string> how_to_use_hotkey_problems(const settings::AppSettings& settings,
                                                    const HotkeyProblem& problem) {
    std::vector<std::string> lines;
    auto add = [&](hotkey::HotkeyAction action, const settings::HotkeySettings& binding) {
        const std::optional<std::string> display = keyboard_hotkey_display(binding);
        // With no complete combination there is nothing to name in the message, so the callback
        // isn't asked.
        if (!display)
            return;
        if (const std::optional<std::string> why = problem(action, binding))
            lines.push_back(hotkey::inactive_combination_text(*display, *why));
    };
    add(hotkey::HotkeyAction::Toggle, settings.hotkey);
    if (settings.hold_hotkey)
        add(hotkey::HotkeyAction::Hold, *settings.hold_hotkey);
    return lines;
}

std::optional<std::string> how_to_use_session_limit() {
    if (platform::desktop()->session_kind() != platform::SessionKind::Wayland)
        return std::nullopt;
    return std::string(platform::WAYLAND_SESSION_LIMIT);
}

// The zero check comes first because the total is the divisor. For example, 1 of 3 bytes gives 33.
int download_percent(uint64_t downloaded_bytes, uint64_t total_bytes) {
    if (total_bytes == 0)
        return 0;
    const double percent =
        static_cast<double>(downloaded_bytes) / static_cast<double>(total_bytes) * 100.0;
    // The cap covers a count that runs past the total. Rounding can show 100 a little early: 999
    // of 1000 bytes is 99.9, which becomes 100.
    return percent >= 100.0 ? 100 : static_cast<int>(std::round(percent));
}

std::string download_sizes(uint64_t downloaded_bytes, uint64_t total_bytes) {
    return fmt::format("已下载 {} / {} MB", mebibytes(downloaded_bytes), mebibytes(total_bytes));
}

// Retry is offered only in the idle and failed states; the others are either finished or still
// working.
ModelStatusPresentation present_model_status(const model_manager::ModelDownloadStatus& status,
                                             bool model_installed) {
    namespace s = model_manager::status;
    return std::visit(
        [&](const auto& st) -> ModelStatusPresentation {
            using T = std::decay_t<decltype(st)>;
            if constexpr (std::is_same_v<T, s::Idle>) {
                return {"等待下载默认模型", StatusTone::Foreground,
                        "首次使用需要先准备本地语音模型。", true};
            } else if constexpr (std::is_same_v<T, s::FetchingCatalog>) {
                // An installed model is usable while the catalog is fetched, so this state reads
                // as good instead of as waiting.
                if (model_installed)
                    return {"✓ 本地模型已可用", StatusTone::Good,
                            "本地模型已可用，正在后台同步最新的默认模型配置。", false};
                return {"正在获取模型配置…", StatusTone::Foreground,
                        "正在向后端请求默认模型和文件清单。", false};
            } else if constexpr (std::is_same_v<T, s::Ready>) {
                return {"✓ 模型已就绪", StatusTone::Good,
                        model_installed ? "已通过本地校验，可立即用于语音转写。"
                                        : "默认模型已准备完成。",
                        false};
            } else if constexpr (std::is_same_v<T, s::Downloading>) {
                return {fmt::format("正在下载模型… {}%",
                                    download_percent(st.downloaded_bytes, st.total_bytes)),
                        StatusTone::Foreground, download_sizes(st.downloaded_bytes, st.total_bytes),
                        false};
            } else if constexpr (std::is_same_v<T, s::Verifying>) {
                return {"正在校验模型文件…", StatusTone::Foreground,
                        "正在校验文件尺寸和 SHA-256，避免损坏文件被激活。", false};
            } else if constexpr (std::is_same_v<T, s::Activating>) {
                return {"正在激活默认模型…", StatusTone::Foreground,
                        "正在把已校验的模型切换到运行目录。", false};
            } else {
                // Makes the chain exhaustive: a new alternative in the status variant stops the
                // build here until it gets its own branch.
                static_assert(std::is_same_v<T, s::Failed>);
                return {"✗ 模型准备失败", StatusTone::Bad, st.text, true};
            }
        },
        status);
}

std::string model_label(const model_manager::ModelManagerSnapshot& snapshot) {
    if (snapshot.default_model)
        return snapshot.default_model->display_name + " " + snapshot.default_model->version;
    if (snapshot.local_state)
        return snapshot.local_state->display_name + " " + snapshot.local_state->version;
    return "默认语音模型";
}

// `model_installed` must hold a function once both permissions are granted, since it is called
// then without a check.
bool finish_enabled(bool mic_ok, bool ax_ok, const std::function<bool()>& model_installed) {
    return mic_ok && ax_ok && model_installed();
}

}  // namespace sonvik::components::onboarding

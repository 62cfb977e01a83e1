#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hotkey/event.h"
#include "model_manager/model_manager.h"
#include "settings/document.h"

// What the onboarding steps show, as plain values: the window draws them, the tests read them.
namespace sonvik::components::onboarding {

// Steps: 0 welcome, 1 microphone, 2 accessibility, 3 speech model, 4 how to use, 5 ready.
inline constexpr std::size_t WELCOME_STEP = 0;
inline constexpr std::size_t MICROPHONE_STEP = 1;
inline constexpr std::size_t ACCESSIBILITY_STEP = 2;
inline constexpr std::size_t MODEL_STEP = 3;
inline constexpr std::size_t HOW_TO_USE_STEP = 4;
inline constexpr std::size_t LAST_STEP = 5;

constexpr std::size_t clamp_step(std::size_t step) {
    return step > LAST_STEP ? LAST_STEP : step;
}

// The key combination of a binding as a PC keyboard names it (Shift+Alt+R), or none when it
// has no complete one.
std::optional<std::string> keyboard_hotkey_display(const settings::HotkeySettings& binding);

// Every way the binding can be triggered, keyboard first. Its `enabled` flag is not looked at.
std::vector<std::string> active_trigger_displays(const settings::HotkeySettings& binding);

// The numbered list of the how-to-use step, without the numbers.
std::vector<std::string> how_to_use_lines(const settings::AppSettings& settings);

// Why a binding's key combination does not start a recording now, or none when it does.
using HotkeyProblem = std::function<std::optional<std::string>(
    hotkey::HotkeyAction action, const settings::HotkeySettings& binding)>;

// The lines the how-to-use step adds under its list for each binding whose combination does
// not work, as the Hotkeys page names it: "Shift+Alt+R 未生效：该快捷键已被其他程序占用。…".
std::vector<std::string> how_to_use_hotkey_problems(const settings::AppSettings& settings,
                                                    const HotkeyProblem& problem);

// The line the how-to-use step adds under its list in a Wayland session, where hot keys, side
// buttons and typing reach X11 windows only; none in an X11 session.
std::optional<std::string> how_to_use_session_limit();

// The download progress in whole percent: rounded half away from zero, at most 100, and 0
// while the total is unknown.
int download_percent(uint64_t downloaded_bytes, uint64_t total_bytes);

// "已下载 12.3 / 220.5 MB": both counts in mebibytes with one decimal.
std::string download_sizes(uint64_t downloaded_bytes, uint64_t total_bytes);

enum class StatusTone { Foreground, Good, Bad };

struct ModelStatusPresentation {
    std::string status_line;
    StatusTone tone = StatusTone::Foreground;
    std::string description;
    bool retry = false;

    bool operator==(const ModelStatusPresentation&) const = default;
};

ModelStatusPresentation present_model_status(const model_manager::ModelDownloadStatus& status,
                                             bool model_installed);

// The catalog's default model, else the installed one, else a generic name.
std::string model_label(const model_manager::ModelManagerSnapshot& snapshot);

// "开始使用" needs both permissions and an installed model. The model manager is asked only
// once both permissions are there.
bool finish_enabled(bool mic_ok, bool ax_ok, const std::function<bool()>& model_installed);

}  // namespace sonvik::components::onboarding

#include "app/recording_control.h"

#include <QTimer>

#include "app/dictation_job.h"
#include "asr/global.h"
#include "components/voice_bar/screen.h"
#include "core/process_state.h"
#include "input_device_monitor/input_device_monitor.h"
#include "latency/latency.h"
#include "logger.h"
#include "main_window/main_window.h"
#include "recorder/global.h"
#include "settings/settings.h"
#include "window/window.h"

namespace sonvik::app {

namespace {

const logger::Target LOG{"sonvik::app"};
using hotkey::HotkeyAction;

std::string debug_form(std::optional<HotkeyAction> action) {
    return action ? fmt::format("Some({})", hotkey::action_name(*action)) : "None";
}

// Runs f on the recorder under its lock; without a recorder, `fallback` is the answer.
template <typename F, typename R>
R with_recorder(F&& f, R fallback) {
    auto global = recorder::GlobalRecorder.get();
    if (!global)
        return fallback;
    return global->with(
        [&](std::unique_ptr<recorder::Recorder>& r) { return r ? f(*r) : fallback; });
}

void recording_look(tray::TrayIconController& tray, bool on) {
    tray.recording = on;
    tray.blink_on = false;
    if (on) {
        tray.last_blink = core::system_clock().now() - std::chrono::seconds(1);
        tray.update_recording_blink();
    } else {
        tray.apply_default_icon();
    }
}

// The recorder's samples with the backend current at the stop, or none without data.
std::optional<DictationJob> take_job() {
    auto raw = with_recorder(
        [](recorder::Recorder& r) -> std::optional<recorder::RawRecording> {
            auto taken = r.stop_and_take_raw();
            if (!taken)
                return std::nullopt;
            return std::move(*taken);
        },
        std::optional<recorder::RawRecording>());
    std::shared_ptr<asr::AsrBackend> backend = asr::current_asr_backend();
    if (!raw)
        return std::nullopt;
    return DictationJob{std::move(raw->samples), raw->sample_rate, std::move(backend)};
}

void device_reset_to_default(tray::TrayIconController& tray) {
    settings::reset_input_device();
    tray.refresh_menu();
    main_window::notify_if_open();
}

// A start runs in the background so that a slow or hung sound server never holds up the UI
// thread; its outcome is taken on the main loop's next ticks. What it was for decides what
// its outcome does.
enum class PendingStart { None, Press, Fallback, Resume };
PendingStart PENDING = PendingStart::None;

const bool RESETS = core::register_reset([] {
    GlobalRecordingHotkeyState.set(nullptr);
    PENDING = PendingStart::None;
});

// Where a background start stands when the main loop looks.
struct StartState {
    bool settled = false;
    // Empty once settled when a stop gave the start up: the stop has dealt with the bar.
    std::optional<core::Result<bool>> outcome;
};

// The recording ends when not even the default device records.
void fallback_failed(tray::TrayIconController& tray, const core::Error& error) {
    LOG.error("回退到默认设备失败: {}", error);
    recording_look(tray, false);
    set_active_hotkey_action(std::nullopt);
    window::close_voice_bar_window();
}

void settle_start(tray::TrayIconController& tray) {
    if (PENDING == PendingStart::None)
        return;
    const StartState state = with_recorder(
        [](recorder::Recorder& r) {
            if (auto outcome = r.take_start_outcome())
                return StartState{true, std::move(outcome)};
            return StartState{!r.is_starting(), std::nullopt};
        },
        StartState{true, core::Result<bool>(core::fail("没有录音器"))});
    if (!state.settled)
        return;
    const PendingStart pending = std::exchange(PENDING, PendingStart::None);
    if (!state.outcome)
        return;
    const core::Result<bool>& outcome = *state.outcome;
    if (pending == PendingStart::Resume) {
        if (!outcome) {
            LOG.warn("录音未能继续: {}", outcome.error());
            return;
        }
        LOG.info("音频服务器已恢复，继续录音");
        if (*outcome) {
            LOG.warn("指定设备不可用，已回退到默认设备，重置配置");
            device_reset_to_default(tray);
        }
        return;
    }
    if (pending == PendingStart::Fallback) {
        if (outcome) {
            recording_look(tray, true);
            LOG.info("已自动切换到系统默认输入设备并继续录音");
            return;
        }
        fallback_failed(tray, outcome.error());
        return;
    }
    if (!outcome) {
        LOG.error("开始录音失败: {}", outcome.error());
        recording_look(tray, false);
        // The bar stays open without a recording; its button is how the mouse leaves it.
        window::keep_voice_bar_revealed();
        return;
    }
    LOG.info("Recording started.");
    if (*outcome) {
        LOG.warn("指定设备不可用，已回退到默认设备，重置配置");
        device_reset_to_default(tray);
    }
}

// Whether the sound server still lists the saved device: only a device the server says is
// gone costs the user the choice.
bool saved_device_listed() {
    std::optional<std::string> saved = settings::get_input_device();
    if (!saved)
        return false;
    return input_device_monitor::find(input_device_monitor::force_refresh(), *saved) != nullptr;
}

}  // namespace

std::optional<HotkeyAction> active_hotkey_action() {
    auto state = GlobalRecordingHotkeyState.get();
    if (!state)
        return std::nullopt;
    return state->with([](std::optional<HotkeyAction>& a) { return a; });
}

void set_active_hotkey_action(std::optional<HotkeyAction> action) {
    if (auto state = GlobalRecordingHotkeyState.get())
        state->with([&](std::optional<HotkeyAction>& a) { a = action; });
}

void start_recording_from_hotkey(tray::TrayIconController& tray, HotkeyAction action) {
    latency::mark("start taken by the main loop");
    std::optional<std::string> device = settings::get_input_device();
    latency::mark("input device setting read");
    // The sound server opens the stream while the bar is shown: the user speaks at once.
    auto begun = with_recorder([&](recorder::Recorder& r) { return r.start_in_background(device); },
                               core::Status(core::fail("没有录音器")));
    window::open_voice_bar_window();
    latency::mark("voice bar shown");
    components::voice_bar::screen::reset_meter();
    if (!begun) {
        LOG.error("开始录音失败: {}", begun.error());
        window::keep_voice_bar_revealed();
    } else {
        PENDING = PendingStart::Press;
        set_active_hotkey_action(action);
        recording_look(tray, true);
        // A server that answers at once has the outcome in before the first tick.
        settle_start(tray);
    }
    LOG.info("Voice bar opened.");
}

std::optional<DictationJob> stop_recording_from_hotkey(tray::TrayIconController& tray) {
    if (voice_bar_event::VOICE_BAR_MODE.load(std::memory_order_acquire) == 1) {
        LOG.info("忽略热键: 正在转写中");
        return std::nullopt;
    }
    latency::mark("stop taken by the main loop");
    std::optional<DictationJob> job = take_job();
    latency::mark("recorder stopped");
    recording_look(tray, false);
    if (!job) {
        LOG.error("取出录音数据失败: 无录音数据");
        window::close_voice_bar_window();
        return std::nullopt;
    }
    set_active_hotkey_action(std::nullopt);
    voice_bar_event::VOICE_BAR_MODE = 1;
    return job;
}

std::optional<DictationJob> handle_hotkey_event(tray::TrayIconController& tray, HotkeyAction action,
                                                bool released) {
    LOG.debug("Hotkey event: {} {}", hotkey::action_name(action),
              released ? "released" : "pressed");
    const bool open = window::is_voice_bar_open();
    const std::optional<HotkeyAction> current = active_hotkey_action();
    // A start that failed leaves the bar open with nothing recorded or transcribed. Any bound
    // press then closes it as a stop without data does: the user pressed to stop.
    const bool failed_start =
        open && !released && voice_bar_event::VOICE_BAR_MODE.load(std::memory_order_acquire) != 1 &&
        !with_recorder([](recorder::Recorder& r) { return r.is_recording(); }, false);
    if (failed_start)
        return stop_recording_from_hotkey(tray);
    if (action == HotkeyAction::Hold) {
        if (!released && !open) {
            start_recording_from_hotkey(tray, HotkeyAction::Hold);
        } else if (!released) {
            LOG.info("忽略 hold 热键按下: 当前已在录音或转写");
        } else if (open && current == HotkeyAction::Hold) {
            return stop_recording_from_hotkey(tray);
        }
        return std::nullopt;
    }
    if (released)
        return std::nullopt;
    if (!open) {
        start_recording_from_hotkey(tray, HotkeyAction::Toggle);
    } else if (current == HotkeyAction::Toggle) {
        return stop_recording_from_hotkey(tray);
    } else {
        LOG.info("忽略 toggle 热键: 当前录音由 {} 控制", debug_form(current));
    }
    return std::nullopt;
}

void handle_voice_bar_action(voice_bar_event::VoiceBarAction, tray::TrayIconController& tray) {
    std::optional<DictationJob> job = take_job();
    recording_look(tray, false);
    set_active_hotkey_action(std::nullopt);
    if (!job) {
        LOG.error("取出录音数据失败: 无录音数据");
        window::close_voice_bar_window();
        return;
    }
    voice_bar_event::VOICE_BAR_MODE = 1;
    LOG.info("Confirm: 进入 Loading 动画等待转写");
    QTimer::singleShot(
        0, [job = std::move(*job)]() mutable { run_save_transcribe_and_type(std::move(job)); });
}

void recover_from_stream_error(tray::TrayIconController& tray) {
    settle_start(tray);
    if (!with_recorder([](recorder::Recorder& r) { return r.stream_error(); }, false))
        return;
    const std::optional<platform::StreamFailure> failure =
        with_recorder([](recorder::Recorder& r) { return r.stream_failure(); },
                      std::optional<platform::StreamFailure>());
    auto clear_error = [] {
        with_recorder(
            [](recorder::Recorder& r) {
                r.clear_stream_error();
                return true;
            },
            false);
    };
    // Only a running recording goes on: while the dictation is transcribing (the bar is open,
    // nothing records) a new stream would open the microphone for a recording nobody owns.
    const bool recording =
        window::is_voice_bar_open() &&
        with_recorder([](recorder::Recorder& r) { return r.is_recording(); }, false);
    // A stalled server still holds the stream, which delivers again once the server does.
    if (failure == platform::StreamFailure::Stalled) {
        LOG.warn("录音流中断，已录下的音频保留，输入设备设置不变");
        clear_error();
        return;
    }
    // A server that restarts has not taken the microphone away: the device stays chosen, and
    // the recording goes on on it once the server is back, after what was recorded before.
    if (failure != platform::StreamFailure::DeviceGone || saved_device_listed()) {
        if (!recording) {
            LOG.warn("录音流中断，已录下的音频保留，输入设备设置不变");
            clear_error();
            return;
        }
        LOG.warn("录音流中断，已录下的音频保留，音频服务器恢复后继续录音");
        const std::optional<std::string> device = settings::get_input_device();
        auto resumed = with_recorder(
            [&](recorder::Recorder& r) { return r.resume_in_background(device, true); },
            core::Status(core::fail("没有录音器")));
        if (resumed) {
            PENDING = PendingStart::Resume;
            settle_start(tray);
        } else {
            clear_error();
        }
        return;
    }
    LOG.warn("检测到输入设备错误，重置为系统默认设备");
    device_reset_to_default(tray);

    if (recording) {
        // What was said before the device went stays part of the take.
        auto restarted = with_recorder(
            [](recorder::Recorder& r) { return r.resume_in_background(std::nullopt, false); },
            core::Status(core::fail("没有录音器")));
        if (restarted) {
            PENDING = PendingStart::Fallback;
            settle_start(tray);
            return;
        }
        fallback_failed(tray, restarted.error());
        return;
    }
    if (!window::is_voice_bar_open())
        recording_look(tray, false);
    clear_error();
}

void run_save_transcribe_and_type(DictationJob job) {
    run_dictation(std::move(job), DictationSteps::defaults());
}

}  // namespace sonvik::app

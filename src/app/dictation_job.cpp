#include "app/dictation_job.h"

#include <chrono>

#include <QFutureWatcher>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent>

#include "core/clock.h"
#include "db/db.h"
#include "history/history.h"
#include "input/input.h"
#include "logger.h"
#include "polish/polish.h"
#include "recorder/resample.h"
#include "recorder/wav.h"
#include "settings/settings.h"
#include "voice_bar_event/voice_bar_event.h"
#include "window/window.h"

namespace sonvik::app {

namespace {

const logger::Target LOG{"sonvik::app"};

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now() - since).count());
}

}  // namespace

std::optional<asr::AsrResult> transcribe_in_background(DictationJob job,
                                                       const DictationSteps& steps) {
    auto samples = recorder::resample_raw_to_16k(std::move(job.samples), job.sample_rate);
    if (!samples) {
        LOG.error("重采样失败: {}", samples.error());
        return std::nullopt;
    }

    std::optional<std::filesystem::path> audio_path;
    auto saved = recorder::write_16k_samples_to_path_with_temp_fallback(
        *samples, recorder::record_path_in_recordings_dir());
    if (saved)
        audio_path = *saved;
    else
        LOG.error("保存录音失败: {}", saved.error());

    auto asr_started = std::chrono::steady_clock::now();
    std::shared_ptr<asr::AsrBackend> backend = std::move(job.backend);
    if (!backend) {
        LOG.error("ASR 模型未就绪，请先完成默认模型下载");
        return std::nullopt;
    }
    auto recognised = backend->transcribe_samples(*samples);
    backend.reset();
    uint64_t asr_elapsed = elapsed_ms(asr_started);
    samples->clear();
    samples->shrink_to_fit();
    if (!recognised) {
        LOG.error("ASR 转写失败: {}", recognised.error());
        return std::nullopt;
    }
    asr::AsrResult result = std::move(*recognised);
    LOG.info("识别结果: {}", result.text);
    if (result.language)
        LOG.info("语言: {}", *result.language);

    const std::string raw = result.text;
    PolishOutcome polished{raw, 0};
    const bool polish_on = settings::load().llm.enable_polish.value_or(true);
    if (polish_on && !raw.empty() && steps.polish)
        polished = steps.polish(raw, result.language);

    if (audio_path && steps.record_history)
        steps.record_history(*audio_path, raw, polished.final_text, asr_elapsed,
                             polished.polish_elapsed_ms);
    result.text = std::move(polished.final_text);
    return result;
}

void run_dictation(DictationJob job, DictationSteps steps) {
    auto* watcher = new QFutureWatcher<std::optional<asr::AsrResult>>();
    auto shared_steps = std::make_shared<DictationSteps>(std::move(steps));
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, shared_steps] {
        std::optional<asr::AsrResult> result = watcher->result();
        watcher->deleteLater();
        set_active_hotkey_action(std::nullopt);
        window::close_voice_bar_window();
        voice_bar_event::VOICE_BAR_MODE = 0;
        LOG.info("转写完成，窗口已关闭");
        if (!result || result->text.empty())
            return;
        QTimer::singleShot(200, [text = std::move(result->text), shared_steps] {
            if (!shared_steps->type_into_focused)
                return;
            if (auto typed = shared_steps->type_into_focused(text); !typed)
                LOG.error(
                    "输入到焦点失败: {}（若为 .app，请在「系统设置 → 隐私与安全性 → "
                    "辅助功能」中允许 "
                    "Sonvik）",
                    typed.error());
        });
    });
    watcher->setFuture(QtConcurrent::run([job = std::move(job), shared_steps]() mutable {
        return transcribe_in_background(std::move(job), *shared_steps);
    }));
}

// Dictionary, polishing, history and typing are wired in as their modules arrive.
DictationSteps DictationSteps::defaults() {
    return {};
}

}  // namespace sonvik::app

#include "app/dictation_job.h"

#include <chrono>

#include <QFutureWatcher>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent>

#include "core/clock.h"
#include "db/db.h"
#include "dictionary/learning.h"
#include "dictionary/matching.h"
#include "history/history.h"
#include "input/input.h"
#include "latency/latency.h"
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
    latency::mark("worker started");
    auto samples = recorder::resample_raw_to_16k(std::move(job.samples), job.sample_rate);
    latency::mark("resampled");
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
    latency::mark("recording saved");

    auto asr_started = std::chrono::steady_clock::now();
    std::shared_ptr<asr::AsrBackend> backend = std::move(job.backend);
    if (!backend) {
        LOG.error("ASR 模型未就绪，请先完成默认模型下载");
        return std::nullopt;
    }
    auto recognised = backend->transcribe_samples(*samples);
    backend.reset();
    uint64_t asr_elapsed = elapsed_ms(asr_started);
    latency::mark("recognised");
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
    latency::mark("polishing done");

    if (audio_path && steps.record_history)
        steps.record_history(*audio_path, raw, polished.final_text, asr_elapsed,
                             polished.polish_elapsed_ms);
    latency::mark("history row written");
    result.text = std::move(polished.final_text);
    return result;
}

void run_dictation(DictationJob job, DictationSteps steps) {
    auto* watcher = new QFutureWatcher<std::optional<asr::AsrResult>>();
    auto shared_steps = std::make_shared<DictationSteps>(std::move(steps));
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, shared_steps] {
        latency::mark("handed back to the UI thread");
        std::optional<asr::AsrResult> result = watcher->result();
        watcher->deleteLater();
        set_active_hotkey_action(std::nullopt);
        window::close_voice_bar_window();
        voice_bar_event::VOICE_BAR_MODE = 0;
        LOG.info("转写完成，窗口已关闭");
        latency::mark("voice bar closed");
        if (!result || result->text.empty())
            return;
        // The delay runs on the UI thread's timer; the typing itself, which takes as long as
        // the text has keys, runs on the typing thread, behind any text still being typed.
        QTimer::singleShot(200, [text = std::move(result->text), shared_steps]() mutable {
            if (!shared_steps->type_into_focused)
                return;
            latency::mark("typing wait over");
            input::typing_queue().enqueue([text = std::move(text), shared_steps] {
                latency::mark("typing started");
                if (auto typed = shared_steps->type_into_focused(text); !typed)
                    LOG.error(
                        "输入到焦点失败: {}（若为 .app，请在「系统设置 → 隐私与安全性 → "
                        "辅助功能」中允许 Sonvik）",
                        typed.error());
            });
        });
    });
    watcher->setFuture(QtConcurrent::run([job = std::move(job), shared_steps]() mutable {
        return transcribe_in_background(std::move(job), *shared_steps);
    }));
}

namespace {

uint64_t unix_ms_now() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Learning only feeds the dictionary; the polished text stays as it is whatever happens here.
void learn_from(const std::vector<dictionary::DictionaryLearnedCorrection>& corrections) {
    if (corrections.empty()) {
        LOG.info("LLM 未返回 learned_corrections");
        return;
    }
    for (const auto& c : corrections) {
        std::string confidence = c.confidence ? fmt::format("{:.2f}", *c.confidence) : "none";
        LOG.info("LLM learned_correction: source='{}', target='{}', kind={}, confidence={}",
                 c.source, c.target, "term_alias", confidence);
    }
    auto learned = dictionary::learn_from_polish_corrections(corrections);
    if (!learned) {
        LOG.warn("词典学习失败，继续使用润色结果: {}", learned.error());
        return;
    }
    LOG.info("词典学习完成：记录 {} 条，自动追加 alias {} 条", learned->events_recorded,
             learned->aliases_added);
}

PolishOutcome polish_transcript(const std::string& transcript,
                                const std::optional<std::string>& language) {
    std::vector<dictionary::DictionaryHit> candidates;
    if (auto found = dictionary::collect_polish_candidates(transcript); !found)
        LOG.warn("生成词典润色候选失败，继续使用普通润色: {}", found.error());
    else
        candidates = std::move(*found);
    latency::mark("dictionary candidates");
    if (!candidates.empty())
        LOG.info("词典润色候选 {} 个，将并入同一次 LLM 润色请求", candidates.size());

    auto polish_started = std::chrono::steady_clock::now();
    if (!candidates.empty())
        if (auto counted = dictionary::record_hits(candidates); !counted)
            LOG.warn("记录词典候选命中失败，继续使用润色链路: {}", counted.error());
    latency::mark("hits counted");
    auto polished = polish::polish_text(transcript, language, candidates);
    latency::mark("polish request answered");
    PolishOutcome outcome{transcript, elapsed_ms(polish_started)};
    if (!polished) {
        LOG.warn("LLM 润色失败，使用原始转写: {}", polished.error());
        LOG.debug("LLM 润色错误详情: {}", polished.error().chain());
        return outcome;
    }
    LOG.info("润色结果: {}", polished->polished_text);
    outcome.final_text = std::move(polished->polished_text);
    learn_from(polished->learned_corrections);
    return outcome;
}

void insert_history_row(const std::filesystem::path& audio, const std::string& raw,
                        const std::string& final_text, uint64_t asr_elapsed_ms,
                        uint64_t polish_elapsed_ms) {
    auto inserted = history::insert_record(history::NewRecognitionRecord{
        audio, raw, final_text, unix_ms_now(), asr_elapsed_ms, polish_elapsed_ms});
    if (!inserted)
        LOG.error("保存识别记录失败: {}", inserted.error().chain());
}

}  // namespace

DictationSteps DictationSteps::defaults() {
    return DictationSteps{polish_transcript, insert_history_row, input::type_into_focused};
}

}  // namespace sonvik::app

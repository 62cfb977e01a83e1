/*
 * Turns one recorded dictation into typed text: a worker resamples, recognises and optionally
 * polishes it, then the UI thread closes the voice bar and queues the typing. Saving the audio,
 * the history row and the dictionary updates are packed into a closure that runs after the text
 * has been handed over, so they don't delay it. A mutex-guarded count of dictations still writing
 * lets a quit wait for them for a limited time. The outside effects come in through
 * DictationSteps, whose defaults are at the end.
 */
#include "app/dictation_job.h"

#include <chrono>

#include <condition_variable>
#include <mutex>

#include <QCoreApplication>
#include <QPointer>

#include "app/model_startup.h"
#include "app/recogniser_renewal.h"
#include "asr/global.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/workers.h"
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

// Uses the steady clock, so a change of the system time can't distort a duration; fractions of a
// millisecond are dropped.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now() - since).count());
}

}  // namespace

namespace {

// Dictations that have handed their text back and are still writing.
struct PendingWrites {
    // Guards `count`. `done` is notified after each decrement, and waiters check the count again
    // under this lock.
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
};

PendingWrites& pending_writes() {
    static PendingWrites pending;
    return pending;
}

// Sets `path` only on success. A failure is logged and leaves `path` as it was, which is how the
// caller learns there is no file.
void save_recording(const std::vector<float>& samples, std::optional<std::filesystem::path>& path) {
    auto saved = recorder::write_16k_samples_to_path_with_temp_fallback(
        samples, recorder::record_path_in_recordings_dir());
    if (saved)
        path = *saved;
    else
        LOG.error("保存录音失败: {}", saved.error());
}

}  // namespace

// Blocks its thread through the model wait, recognition and polishing. Nullopt means resampling
// failed, no model was available or recognition failed; an empty recognised text still counts as a
// result. The returned `writes` has not run yet: the caller must call it, or nothing is saved.
std::optional<Transcribed> transcribe(DictationJob job, const DictationSteps& steps) {
    latency::mark("worker started");
    auto samples = recorder::resample_raw_to_16k(std::move(job.samples), job.sample_rate);
    latency::mark("resampled");
    if (!samples) {
        LOG.error("重采样失败: {}", samples.error());
        return std::nullopt;
    }
    // Ending early, the recording is kept all the same.
    auto end_early = [&] {
        // There is no text to make a history row from, so the saved path is dropped.
        std::optional<std::filesystem::path> ignored;
        save_recording(*samples, ignored);
        return std::nullopt;
    };

    // Started before the wait for the model, so the recorded time includes it: 3 s of loading and
    // 1 s of recognition give about 4000 ms.
    auto asr_started = std::chrono::steady_clock::now();
    std::shared_ptr<asr::AsrBackend> backend = std::move(job.backend);
    // Stopped while the model was still being checked or loaded: the voice bar stays in its
    // processing state until the model is ready, however long that takes on a busy machine;
    // every step of a load ends, and the quit ends the wait.
    if (!backend && model_loads().pending()) {
        LOG.info("ASR 模型仍在校验或加载，完成后开始识别");
        model_loads().wait();
    }
    // Asked for only after the wait, so that a model which has just finished loading is found.
    if (!backend)
        backend = asr::current_asr_backend();
    if (!backend) {
        LOG.error("ASR 模型未就绪，请先完成默认模型下载");
        return end_early();
    }
    auto recognised = backend->transcribe_samples(*samples);
    // This job's reference is given up before the hook runs, so that it doesn't keep the backend
    // alive during the hook. The hook runs after a failed recognition too.
    backend.reset();
    if (steps.after_recognition)
        steps.after_recognition();
    uint64_t asr_elapsed = elapsed_ms(asr_started);
    latency::mark("recognised");
    if (!recognised) {
        LOG.error("ASR 转写失败: {}", recognised.error());
        return end_early();
    }
    asr::AsrResult result = std::move(*recognised);
    LOG.info("识别结果: {}", result.text);
    if (result.language)
        LOG.info("语言: {}", *result.language);

    const std::string raw = result.text;
    // What stands when polishing is off, skipped or not supplied: the raw text, 0 ms and no
    // deferred writes.
    PolishOutcome polished{raw, 0, {}};
    // Settings are loaded for each dictation, and an unset value means polishing is on.
    const bool polish_on = settings::load().llm.enable_polish.value_or(true);
    latency::mark("settings read");
    if (polish_on && !raw.empty() && steps.polish)
        polished = steps.polish(raw, result.language);
    latency::mark("polishing done");
    // Must stay a copy made before `polished` moves into the closure below, which needs the final
    // text for the history row.
    result.text = polished.final_text;

    // The closure owns everything it uses, including a copy of the history step, so it can run
    // after `job` and `steps` are gone.
    auto writes = [samples = std::move(*samples), raw, polished = std::move(polished), asr_elapsed,
                   record_history = steps.record_history] {
        std::optional<std::filesystem::path> audio_path;
        save_recording(samples, audio_path);
        // A history row needs its audio file: if saving failed, no row is written, but the
        // polishing's own writes still run.
        if (audio_path && record_history)
            record_history(*audio_path, raw, polished.final_text, asr_elapsed,
                           polished.polish_elapsed_ms);
        if (polished.deferred_writes)
            polished.deferred_writes();
        latency::mark("writes done");
    };
    return Transcribed{std::move(result), std::move(writes)};
}

// The one-call form: it returns only once the writes are done, and so never enters the pending
// count.
std::optional<asr::AsrResult> transcribe_in_background(DictationJob job,
                                                       const DictationSteps& steps) {
    auto transcribed = transcribe(std::move(job), steps);
    if (!transcribed)
        return std::nullopt;
    transcribed->writes();
    return std::move(transcribed->result);
}

// True once no writes are pending, false when the limit passes or `give_up` says so. With a limit
// of 0 it checks once: true for a count of 0, otherwise false without waiting.
bool wait_for_dictation_writes(std::chrono::milliseconds limit,
                               const std::function<bool()>& give_up) {
    auto& pending = pending_writes();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(pending.mutex);
    while (pending.count != 0) {
        if (std::chrono::steady_clock::now() >= deadline || (give_up && give_up()))
            return false;
        // Wakes at least every 20 ms or so, because nothing notifies the condition when `give_up`
        // changes its answer.
        pending.done.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

namespace {

// The UI thread's half: the bar closes at once, and the text is queued to be typed 200 ms later.
void hand_back(std::optional<asr::AsrResult> result, std::shared_ptr<DictationSteps> steps) {
    // The bar is closed before the result is looked at, so a failed or empty dictation doesn't
    // leave it open.
    latency::mark("handed back to the UI thread");
    set_active_hotkey_action(std::nullopt);
    window::close_voice_bar_window();
    voice_bar_event::VOICE_BAR_MODE = 0;
    LOG.info("转写完成，窗口已关闭");
    latency::mark("voice bar closed");
    if (!result || result->text.empty())
        return;
    if (!steps->type_into_focused)
        return;
    // The typing, which takes as long as the text has keys, runs on the typing thread, behind
    // any text still being typed. The text is in the queue during the wait already, so that a
    // quit then still finds it there and logs it.
    input::typing_queue().enqueue(
        std::move(result->text),
        [steps](const std::string& text) {
            latency::mark("typing wait over");
            latency::mark("typing started");
            if (auto typed = steps->type_into_focused(text); !typed)
                LOG.error(
                    "输入到焦点失败: {}（若为 .app，请在「系统设置 → 隐私与安全性 → "
                    "辅助功能」中允许 Sonvik）",
                    typed.error());
        },
        std::chrono::milliseconds(200));
}

}  // namespace

void run_dictation(DictationJob job, DictationSteps steps) {
    // Shared because the worker, the UI thread's call and the typing queue each need the steps
    // after this function has returned.
    auto shared_steps = std::make_shared<DictationSteps>(std::move(steps));
    auto shared_job = std::make_shared<DictationJob>(std::move(job));
    QPointer<QCoreApplication> app(QCoreApplication::instance());
    // One of the run's workers: the quit does not wait for a recognition or a request that
    // takes its time, and a polishing request that hangs ends with the run.
    const bool started =
        core::workers().start("dictation", [shared_job, shared_steps, app](std::stop_token) {
            std::optional<Transcribed> transcribed =
                transcribe(std::move(*shared_job), *shared_steps);
            std::optional<asr::AsrResult> result;
            if (transcribed) {
                // A copy goes to the UI thread while `transcribed` stays here for its writes. The
                // count goes up before the text is posted, so a quit that follows the hand-over
                // already sees these writes as pending.
                result = transcribed->result;
                std::lock_guard lock(pending_writes().mutex);
                ++pending_writes().count;
            }
            // With the application object gone there is nobody to hand the text to, but the
            // recording and history are still written below.
            if (app)
                QMetaObject::invokeMethod(
                    app.data(),
                    [result = std::move(result), shared_steps]() mutable {
                        hand_back(std::move(result), std::move(shared_steps));
                    },
                    Qt::QueuedConnection);
            if (!transcribed)
                return;
            // Runs on the worker after the hand-over is posted, so slow disk or database work
            // holds up neither the typing nor the UI.
            transcribed->writes();
            auto& pending = pending_writes();
            {
                std::lock_guard lock(pending.mutex);
                --pending.count;
            }
            pending.done.notify_all();
        });
    if (!started)
        LOG.warn("程序正在退出，本次录音未转写");
}

namespace {

uint64_t unix_ms_now() {
    using namespace std::chrono;
    // The system clock can be set before 1970; that negative time becomes 0 instead of wrapping to
    // a huge unsigned number.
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
                 text::excerpt(c.source), text::excerpt(c.target), "term_alias", confidence);
    }
    auto learned = dictionary::learn_from_polish_corrections(corrections);
    if (!learned) {
        LOG.warn("词典学习失败，继续使用润色结果: {}", learned.error());
        return;
    }
    LOG.info("词典学习完成：记录 {} 条，自动追加 alias {} 条", learned->events_recorded,
             learned->aliases_added);
}

// Never fails outward: if the request fails, the outcome carries the transcript unchanged along
// with the time the attempt took.
PolishOutcome polish_transcript(const std::string& transcript,
                                const std::optional<std::string>& language) {
    std::vector<dictionary::DictionaryHit> candidates;
    // A failed lookup leaves the candidates empty, and polishing goes ahead without them.
    if (auto found = dictionary::collect_polish_candidates(transcript); !found)
        LOG.warn("生成词典润色候选失败，继续使用普通润色: {}", found.error());
    else
        candidates = std::move(*found);
    latency::mark("dictionary candidates");
    if (!candidates.empty())
        LOG.info("词典润色候选 {} 个，将并入同一次 LLM 润色请求", candidates.size());

    // The clock starts after the dictionary lookup, so the polishing time covers the request
    // alone.
    auto polish_started = std::chrono::steady_clock::now();
    auto polished = polish::polish_text(transcript, language, candidates);
    latency::mark("polish request answered");
    PolishOutcome outcome{transcript, elapsed_ms(polish_started), {}};
    std::vector<dictionary::DictionaryLearnedCorrection> corrections;
    if (!polished) {
        LOG.warn("LLM 润色失败，使用原始转写: {}", polished.error());
        LOG.debug("LLM 润色错误详情: {}", polished.error().chain());
    } else {
        LOG.info("润色结果: {}", polished->polished_text);
        outcome.final_text = std::move(polished->polished_text);
        corrections = std::move(polished->learned_corrections);
    }
    // Kept separately because an empty list of corrections can mean either a failed request or an
    // answer that had none; only an answer goes on to learning.
    const bool answered = polished.has_value();
    // Candidate hits are recorded even when the request failed. The candidates may be moved here
    // because the request has already used them.
    outcome.deferred_writes = [candidates = std::move(candidates),
                               corrections = std::move(corrections), answered] {
        if (!candidates.empty())
            if (auto counted = dictionary::record_hits(candidates); !counted)
                LOG.warn("记录词典候选命中失败，继续使用润色链路: {}", counted.error());
        if (answered)
            learn_from(corrections);
    };
    return outcome;
}

void insert_history_row(const std::filesystem::path& audio, const std::string& raw,
                        const std::string& final_text, uint64_t asr_elapsed_ms,
                        uint64_t polish_elapsed_ms) {
    // The row's time is taken when it is inserted, after recognition and polishing, not when the
    // speech was recorded.
    auto inserted = history::insert_record(history::NewRecognitionRecord{
        audio, raw, final_text, unix_ms_now(), asr_elapsed_ms, polish_elapsed_ms});
    if (!inserted)
        LOG.error("保存识别记录失败: {}", inserted.error().chain());
}

}  // namespace

DictationSteps DictationSteps::defaults() {
    // Filled by position, so the order must match the fields: polishing, history, typing, then the
    // hook after recognition.
    return DictationSteps{polish_transcript, insert_history_row, input::type_into_focused,
                          [] { recogniser_renewal().after_recognition(); }};
}

}  // namespace sonvik::app

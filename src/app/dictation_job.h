#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/recording_control.h"
#include "asr/asr_backend.h"

namespace sonvik::app {

// What polishing made of a transcript, and how long it took (0 when no request was made).
struct PolishOutcome {
    std::string final_text;
    uint64_t polish_elapsed_ms = 0;
    // The dictionary's own writes (hit counts, learning). Nothing the user waits for depends
    // on them, so they run after the text has been handed back.
    std::function<void()> deferred_writes;
};

// The steps of a dictation that belong to other modules, so that the job's own order and
// failure rules can be exercised on their own.
struct DictationSteps {
    // Dictionary candidates, hit counting, polishing and learning for a non-empty transcript.
    std::function<PolishOutcome(const std::string& transcript,
                                const std::optional<std::string>& language)>
        polish;
    // The history row for a saved recording.
    std::function<void(const std::filesystem::path& audio, const std::string& raw,
                       const std::string& final_text, uint64_t asr_elapsed_ms,
                       uint64_t polish_elapsed_ms)>
        record_history;

    // Types the final text into the focused application.
    std::function<core::Status(const std::string& text)> type_into_focused;

    // Runs on the worker once the recogniser has been let go (the memory a long take left).
    std::function<void()> after_recognition;

    static DictationSteps defaults();
};

// The background half of a dictation, split where the user stops waiting: `result` carries
// the final text; `writes` saves the recording, adds the history row and runs the
// dictionary's writes, and is run once the text has been handed back.
struct Transcribed {
    asr::AsrResult result;
    std::function<void()> writes;
};

// Resample, recognise, polish; none when the dictation ended early (the recording is then
// saved before returning, as there is nothing to wait for).
std::optional<Transcribed> transcribe(DictationJob job, const DictationSteps& steps);

// `transcribe` and its writes, one after the other on the caller's thread.
std::optional<asr::AsrResult> transcribe_in_background(DictationJob job,
                                                       const DictationSteps& steps);

// Waits until the writes of every dictation that has handed its text back are done, or the
// limit has passed; false when some are still running. Quitting waits here, so a dictation
// that ended just before keeps its recording, history row and dictionary counts.
// `give_up`, polled, ends the wait early.
bool wait_for_dictation_writes(std::chrono::milliseconds limit,
                               const std::function<bool()>& give_up = {});

// The whole dictation: the background half on one of the run's workers, then, on the UI
// thread, the voice bar closes and 200 ms later the text goes to the typing queue, which types
// it on its own thread after the texts queued before it. The writes run on the worker
// meanwhile.
void run_dictation(DictationJob job, DictationSteps steps);

}  // namespace sonvik::app

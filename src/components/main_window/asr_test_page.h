#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "asr/asr_backend.h"
#include "components/main_window/page.h"

namespace sonvik::ui {
class Button;
}

namespace sonvik::components::main_window {

class Box;
class ErrorBox;

// One successful run of the ASR test.
struct BenchResult {
    uint64_t asr_elapsed_ms = 0;
    std::string text;
    std::optional<std::string> language;
    float audio_duration_secs = 0;
};

// Larger files are refused before anything is read: the whole audio is held in memory.
inline constexpr uint64_t WAV_FILE_LIMIT = uint64_t{2} << 30;

// The longest audio the ASR test takes, in seconds (an hour). It is what bounds the memory
// and time a run takes whatever the file's rate: converted to 16 kHz, a few samples at a low
// rate stand for many, and the recogniser's own work grows with the length.
inline constexpr uint32_t MAX_AUDIO_SECONDS = 60 * 60;

// Reads the file (no longer than `max_audio_seconds`), brings it to 16 kHz mono when it is
// not, and times the recogniser alone. Runs on a worker thread; the error's chain is the line
// the page shows. A file refused for its size or length is logged.
core::Result<BenchResult> run_bench(const std::filesystem::path& path,
                                    std::shared_ptr<asr::AsrBackend> backend,
                                    uint32_t max_audio_seconds = MAX_AUDIO_SECONDS);

// Recognition seconds per second of audio; 0 for empty audio.
double real_time_factor(const BenchResult& result);

// The ASR test: a WAV file of the user's choice through the installed speech model, with
// its transcript, language, duration, recognition time and real-time factor.
class AsrTestPage : public SectionPage {
public:
    explicit AsrTestPage(PageHost& host);

    void render() override;

    // Opens the file dialog; a chosen file arrives in choose_bench_file.
    void pick_bench_file();
    void choose_bench_file(const std::filesystem::path& path);
    void run_benchmark();

    bool running() const { return running_; }
    const std::optional<BenchResult>& result() const { return result_; }
    const std::optional<std::string>& error() const { return error_; }

private:
    // A run's outcome, on the UI thread.
    void show_outcome(core::Result<BenchResult> outcome);

    std::optional<std::filesystem::path> file_;
    bool running_ = false;
    std::optional<BenchResult> result_;
    std::optional<std::string> error_;

    QLabel* file_name_;
    ui::Button* pick_;
    ui::Button* run_;
    Box* result_card_;
    QLabel* transcript_;
    QLabel* language_;
    QLabel* duration_;
    QLabel* elapsed_;
    QLabel* rtf_;
    ErrorBox* error_box_;
};

}  // namespace sonvik::components::main_window

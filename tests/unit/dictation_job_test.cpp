#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

#include <QTimer>

#include <gtest/gtest.h>

#include "app/dictation_job.h"
#include "asr/sense_voice_backend.h"
#include "core/workers.h"
#include "logger.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "unit/settings_test_util.h"
#include "voice_bar_event/voice_bar_event.h"

using namespace sonvik;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<float> tone(double hz, double seconds, int rate) {
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
    return out;
}

struct Row {
    fs::path audio;
    std::string raw, final_text;
    uint64_t polish_ms;
};

// The job's own steps with the real recogniser and the tiny model; polishing and the
// history row are recorded.
class DictationJobTest : public testing::Test {
protected:
    void SetUp() override {
        test::install_memory_key_store();
        const fs::path dir = SONVIK_TINY_MODEL_DIR;
        auto loaded =
            asr::SenseVoiceBackend::from_paths(dir, dir / "model.onnx", dir / "tokens.txt");
        ASSERT_TRUE(loaded) << loaded.error().chain();
        backend = *loaded;
        steps.polish = [this](const std::string& text, const std::optional<std::string>& language) {
            polished.push_back(text + "|" + language.value_or("-"));
            return app::PolishOutcome{"Hello, world.", 7, {}};
        };
        steps.record_history = [this](const fs::path& audio, const std::string& raw,
                                      const std::string& final_text, uint64_t, uint64_t polish_ms) {
            rows.push_back({audio, raw, final_text, polish_ms});
        };
    }
    std::optional<asr::AsrResult> run(std::vector<float> samples, uint32_t rate,
                                      bool with_backend = true) {
        return app::transcribe_in_background(
            app::DictationJob{std::move(samples), rate, with_backend ? backend : nullptr}, steps);
    }

    std::shared_ptr<asr::AsrBackend> backend;
    app::DictationSteps steps;
    std::vector<std::string> polished;
    std::vector<Row> rows;
};

}  // namespace

TEST_F(DictationJobTest, RecognisesPolishesAndRecordsARecording) {
    test::LogLines log("sonvik::app");
    auto result = run(tone(440, 1.0, 48000), 48000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "Hello, world.");
    // The recogniser's language text goes to the log and to polishing as it stands.
    EXPECT_EQ(result->language, "<|en|>");
    EXPECT_TRUE(log.contains("INFO 语言: <|en|>"));
    EXPECT_EQ(polished, std::vector<std::string>{"hello world|<|en|>"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].raw, "hello world");
    EXPECT_EQ(rows[0].final_text, "Hello, world.");
    EXPECT_EQ(rows[0].polish_ms, 7u);
    EXPECT_EQ(rows[0].audio.parent_path(), test::home() / ".local/share/sonvik/recordings");
    EXPECT_TRUE(fs::exists(rows[0].audio));
}

TEST_F(DictationJobTest, PolishingOffTypesTheRawTranscript) {
    settings::AppSettings document = settings::load();
    document.llm.enable_polish = false;
    ASSERT_TRUE(settings::save(document));
    auto result = run(tone(440, 1.0, 16000), 16000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "hello world");
    EXPECT_TRUE(polished.empty());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].polish_ms, 0u);
}

TEST_F(DictationJobTest, SilenceIsRecordedButNeverPolished) {
    auto result = run(std::vector<float>(16000, 0.0f), 16000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "");
    EXPECT_TRUE(polished.empty());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].raw, "");
}

TEST_F(DictationJobTest, WithoutAModelTheDictationEndsWithNoRow) {
    EXPECT_FALSE(run(tone(440, 1.0, 16000), 16000, /*with_backend=*/false));
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(polished.empty());
}

namespace {

// What the typing step saw, on which thread and when.
struct Typed {
    std::string text;
    std::thread::id thread;
    std::chrono::steady_clock::time_point started;
};

}  // namespace

// The UI thread's loop keeps running while a long text types; the text is typed 200 ms after
// the hand-back, off the UI thread, and the next dictation's text only after it, whole.
TEST_F(DictationJobTest, TypingRunsOffTheUiThreadOneTextAfterTheOther) {
    test::LogLines log{"sonvik::app"};
    std::mutex mutex;
    std::vector<Typed> typed;
    steps.type_into_focused = [&](const std::string& text) -> core::Status {
        Typed entry{text, std::this_thread::get_id(), std::chrono::steady_clock::now()};
        std::this_thread::sleep_for(600ms);  // a long text
        std::lock_guard lock(mutex);
        typed.push_back(std::move(entry));
        return {};
    };
    app::run_dictation(app::DictationJob{tone(440, 1.0, 16000), 16000, backend}, steps);
    steps.polish = [](const std::string&, const std::optional<std::string>&) {
        return app::PolishOutcome{"second", 1, {}};
    };
    app::run_dictation(app::DictationJob{tone(440, 1.0, 16000), 16000, backend}, steps);
    const auto loop = test::watch_loop_until([&] {
        std::lock_guard lock(mutex);
        return typed.size() == 2;
    });

    std::lock_guard lock(mutex);
    ASSERT_EQ(typed.size(), 2u);
    // The two background halves may finish in either order; each text is typed whole.
    std::set<std::string> texts{typed[0].text, typed[1].text};
    EXPECT_EQ(texts, (std::set<std::string>{"Hello, world.", "second"}));
    EXPECT_NE(typed[0].thread, std::this_thread::get_id());
    EXPECT_EQ(typed[0].thread, typed[1].thread);
    auto closed = log.when("转写完成，窗口已关闭");
    ASSERT_TRUE(closed);
    EXPECT_GE(typed[0].started - *closed, 200ms);
    EXPECT_GE(typed[1].started - typed[0].started, 600ms);
    EXPECT_LT(loop.longest_gap, 400ms);  // well under the typing time, with room for a busy machine
    EXPECT_EQ(voice_bar_event::VOICE_BAR_MODE.load(), 0);
}

TEST_F(DictationJobTest, ATypingFailureIsLoggedWithItsReason) {
    test::LogLines log{"sonvik::app"};
    std::atomic<bool> tried = false;
    steps.type_into_focused = [&](const std::string&) -> core::Status {
        tried = true;
        return core::fail("输入模拟失败: no focus");
    };
    app::run_dictation(app::DictationJob{tone(440, 1.0, 16000), 16000, backend}, steps);
    const std::string expected =
        "输入到焦点失败: 输入模拟失败: no focus（若为 .app，请在「系统设置 → 隐私与安全性 → "
        "辅助功能」中允许 Sonvik）";
    test::wait_until([&] { return log.when(expected).has_value(); });
    EXPECT_TRUE(tried);
    EXPECT_TRUE(log.when(expected));
}

// The text is handed back before the recording, the history row and the dictionary's writes
// are made; quitting waits for those writes, so none of them is lost.
TEST_F(DictationJobTest, WritesFollowTheHandBackAndQuittingWaitsForThem) {
    test::LogLines log{"sonvik::app"};
    std::atomic<bool> dictionary_written = false;
    std::atomic<int> row_count = 0;
    steps.polish = [&](const std::string&, const std::optional<std::string>&) {
        return app::PolishOutcome{"Hello, world.", 7, [&] { dictionary_written = true; }};
    };
    steps.record_history = [&](const fs::path& audio, const std::string&, const std::string&,
                               uint64_t, uint64_t) {
        std::this_thread::sleep_for(400ms);  // a slow disk
        EXPECT_TRUE(fs::exists(audio));
        ++row_count;
    };
    steps.type_into_focused = [](const std::string&) -> core::Status { return {}; };
    app::run_dictation(app::DictationJob{tone(440, 1.0, 16000), 16000, backend}, steps);
    test::wait_until([&] { return log.when("转写完成，窗口已关闭").has_value(); });
    EXPECT_EQ(row_count.load(), 0);

    EXPECT_TRUE(app::wait_for_dictation_writes(10s));
    EXPECT_EQ(row_count.load(), 1);
    EXPECT_TRUE(dictionary_written);
    EXPECT_TRUE(app::wait_for_dictation_writes(0ms));
}

// A dictation runs as one of the run's workers: the quit asks it to stop and does not wait
// past its limit for a polishing request that hangs.
TEST_F(DictationJobTest, ADictationIsOneOfTheRunsWorkers) {
    std::atomic<bool> polishing = false;
    std::atomic<bool> released = false;
    steps.polish = [&](const std::string& text, const std::optional<std::string>&) {
        polishing = true;
        while (!released)
            std::this_thread::sleep_for(1ms);
        return app::PolishOutcome{text, 0, {}};
    };
    steps.type_into_focused = [](const std::string&) -> core::Status { return {}; };
    app::run_dictation(app::DictationJob{tone(440, 1.0, 16000), 16000, backend}, steps);
    test::wait_until([&] { return polishing.load(); });
    auto dictating = [] {
        const std::vector<std::string> running = core::workers().running();
        return std::find(running.begin(), running.end(), "dictation") != running.end();
    };
    EXPECT_TRUE(dictating());
    released = true;
    test::wait_until([&] { return !dictating(); });
    EXPECT_FALSE(dictating());
    EXPECT_TRUE(app::wait_for_dictation_writes(10s));
}

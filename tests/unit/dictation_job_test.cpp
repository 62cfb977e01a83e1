#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "app/dictation_job.h"
#include "asr/sense_voice_backend.h"
#include "settings/settings.h"
#include "support/test_home.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
namespace fs = std::filesystem;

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
            return app::PolishOutcome{"Hello, world.", 7};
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
    auto result = run(tone(440, 1.0, 48000), 48000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "Hello, world.");
    EXPECT_EQ(result->language, "en");
    EXPECT_EQ(polished, std::vector<std::string>{"hello world|en"});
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

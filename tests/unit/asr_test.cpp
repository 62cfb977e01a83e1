// The speech recogniser on the real sherpa-onnx library, with the tiny generated model: a low
// tone decodes to "hello world" (English), a high tone to "你好世界" (Chinese), quiet audio
// to nothing.
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asr/sense_voice_backend.h"
#include "logger.h"
#include "recorder/resample.h"
#include "recorder/wav.h"
#include "support/log_capture.h"
#include "support/test_home.h"

using namespace sonvik;
namespace fs = std::filesystem;

namespace {

const fs::path MODEL_DIR = SONVIK_TINY_MODEL_DIR;
const fs::path ECHO_ITN_MODEL_DIR = SONVIK_TINY_MODEL_ECHO_ITN_DIR;

// Gives seconds * rate samples of a sine: 0.5 s at 16000 Hz is 8000 samples. The rate matters to
// the pitch too, so a tone meant for a 44100 or 48000 Hz recording must be made with that rate.
// The phase is computed in double from the left, so i / rate is never an integer division.
std::vector<float> tone(double hz, double seconds, float amplitude, int rate = 16000) {
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
    }
    return out;
}

// A one-channel WAV file of the given sample encoding (libsndfile's SF_FORMAT_* subtype).
void write_wav(const fs::path& path, const std::vector<float>& samples, int rate,
               int subtype = SF_FORMAT_PCM_16) {
    // For writing, libsndfile needs rate, channels and format filled in beforehand. The float
    // samples are converted to the subtype on the way out; with 16-bit PCM, 0.5 lands near half of
    // full scale.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closing completes the header and the data, so it must happen before the recogniser opens the
    // file.
    sf_close(file);
}

// Returns null when loading fails. A fatal assertion cannot be used in a function that returns a
// value, so the failure is recorded here and each caller stops its test with ASSERT_TRUE(backend).
std::shared_ptr<asr::SenseVoiceBackend> load(const fs::path& dir = MODEL_DIR) {
    auto backend = asr::SenseVoiceBackend::from_paths(dir, dir / "model.onnx", dir / "tokens.txt");
    EXPECT_TRUE(backend) << backend.error().chain();
    return backend ? *backend : nullptr;
}

// The result of audio that was stopped before the model: no language at all, unlike audio the
// model heard and found without speech, which carries a "<|nospeech|>" text.
void expect_empty(const asr::AsrResult& r) {
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.tokens.empty());
    EXPECT_TRUE(r.timestamps.empty());
    EXPECT_FALSE(r.language.has_value());
}

// Collects what the recogniser logs, debug lines included.
class AsrLog : public testing::Test {
protected:
    test::LogLines log{"sonvik::asr"};
};

}  // namespace

TEST(SenseVoiceBackend, RecognisesToneByItsPitchWithLanguageDetection) {
    auto backend = load();
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->model_dir(), MODEL_DIR);

    const std::vector<float> low = tone(440, 1.0, 0.5f);
    // Kept to compare with afterwards: the scaling to full level must not be done in the caller's
    // samples.
    const std::vector<float> untouched = low;
    auto r = backend->transcribe_samples(low);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->text, "hello world");
    // The tokens join up to the text, the space being part of the second one, and each has one
    // timestamp.
    EXPECT_EQ(r->tokens, (std::vector<std::string>{"hello", " world"}));
    ASSERT_EQ(r->timestamps.size(), 2u);
    EXPECT_FLOAT_EQ(r->timestamps[0], 0.0f);
    EXPECT_FLOAT_EQ(r->timestamps[1], 0.06f);
    // The recogniser's language text as it stands, tag marks and all.
    EXPECT_EQ(r->language, "<|en|>");
    EXPECT_EQ(low, untouched);

    // Language "auto" lets the model choose; a fixed "en" would give English here too.
    auto high = backend->transcribe_samples(tone(4000, 1.0, 0.5f));
    ASSERT_TRUE(high) << high.error().chain();
    EXPECT_EQ(high->text, "你好世界");
    EXPECT_EQ(high->tokens, (std::vector<std::string>{"你", "好", "世", "界"}));
    EXPECT_EQ(high->language, "<|zh|>");

    // Faint audio is brought to full scale before it reaches the model.
    auto faint = backend->transcribe_samples(tone(440, 0.5, 2e-5f));
    ASSERT_TRUE(faint) << faint.error().chain();
    EXPECT_EQ(faint->text, "hello world");

    // Too short for a single frame: the model hears no speech and says so in its language
    // text, which is passed on as well; only an empty one is no language.
    std::vector<float> click(101, 0.0f);
    // 101 samples are about 6 ms. Scaled to a peak of 1, their RMS is sqrt(1/101), about 0.0995,
    // well over the 0.01 gate, so this click does reach the model. A longer silence after it would
    // have it stopped at the gate instead.
    click[0] = 0.5f;
    auto none = backend->transcribe_samples(click);
    ASSERT_TRUE(none) << none.error().chain();
    EXPECT_EQ(none->text, "");
    EXPECT_EQ(none->language, "<|nospeech|>");
}

// This model puts the normalisation tag it was given in front of its text, so the prefix shows
// which setting the backend passed on.
TEST(SenseVoiceBackend, AsksTheModelForInverseTextNormalisation) {
    auto backend = load(ECHO_ITN_MODEL_DIR);
    ASSERT_TRUE(backend);
    auto r = backend->transcribe_samples(tone(440, 1.0, 0.5f));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->text, "<|withitn|>hello world");
}

// Eight threads share one backend, even ones with the low tone and odd ones with the high tone. A
// mix-up between calls would show as the wrong text in a slot.
TEST(SenseVoiceBackend, TakesTurnsOnTheRecogniserAcrossThreads) {
    auto backend = load();
    ASSERT_TRUE(backend);
    const std::vector<float> low = tone(440, 0.5, 0.5f);
    const std::vector<float> high = tone(4000, 0.5, 0.5f);
    std::vector<std::string> texts(8);
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The index is captured by value because the loop goes on while the thread runs. Each
        // thread writes its own element of texts, whose size is fixed, so no lock is needed.
        threads.emplace_back([&, i] {
            auto r = backend->transcribe_samples(i % 2 ? high : low);
            texts[i] = r ? r->text : r.error().chain();
        });
    }
    // Destroying the jthreads joins them; the texts may be read only after that.
    threads.clear();
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], i % 2 ? "你好世界" : "hello world");
}

TEST(SenseVoiceBackend, TranscribesSixteenKilohertzPcmWavFilesOnly) {
    auto backend = load();
    ASSERT_TRUE(backend);
    const fs::path dir = test::home();

    // The accepted format comes first, so the refusals below can be put down to what each file
    // changes: the rate, the sample encoding, the content, or its being there at all.
    write_wav(dir / "tone.wav", tone(440, 1.0, 0.5f), 16000);
    auto r = backend->transcribe(dir / "tone.wav");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->text, "hello world");
    EXPECT_EQ(r->language, "<|en|>");

    write_wav(dir / "cd.wav", tone(440, 1.0, 0.5f, 44100), 44100);
    write_wav(dir / "float.wav", tone(440, 1.0, 0.5f), 16000, SF_FORMAT_FLOAT);
    test::write_file(dir / "text.wav", "not audio at all");
    struct Case {
        fs::path path;
        std::string reason;  // empty: the library's own wording
    };
    for (const Case& c : {Case{dir / "cd.wav", "The sample rate must be 16000."},
                          Case{dir / "float.wav", "The samples must be 16-bit integer PCM."},
                          Case{dir / "text.wav", ""}, Case{dir / "missing.wav", ""}}) {
        auto failed = backend->transcribe(c.path);
        ASSERT_FALSE(failed) << c.path;
        // The message must hold the path and then a reason. Where the reason is the library's own,
        // the test asks only that something follows the prefix.
        const std::string prefix = "读取音频失败 " + c.path.string() + ": ";
        if (c.reason.empty()) {
            EXPECT_TRUE(failed.error().top().starts_with(prefix)) << failed.error().top();
            EXPECT_GT(failed.error().top().size(), prefix.size());
        } else {
            EXPECT_EQ(failed.error().top(), prefix + c.reason);
        }
    }

    // The byte 0xFF never occurs in UTF-8. No such file was written either, yet the error is about
    // the path and not about reading, so the encoding is checked first.
    auto bad_path = backend->transcribe(dir / "ton\xff.wav");
    ASSERT_FALSE(bad_path);
    EXPECT_EQ(bad_path.error().top(), "路径含非法 UTF-8");
}

// Two gates stand before the model: one on the raw peak, at 0.00001, and one on the RMS after
// scaling, at 0.01. Each case checks which of them speaks, and with what numbers.
TEST_F(AsrLog, SilenceStopsAtTheGatesWithTheirLogLines) {
    auto backend = load();
    ASSERT_TRUE(backend);
    const std::string absolute_zero = "INFO 音频 peak=0.00000000 低于绝对门限 0.00001，跳过 ASR\n";
    // One sample of 0.5 and then the given number of zeros. Scaled to a peak of 1, the RMS is
    // sqrt(1 / (zeros + 1)), so the number of zeros sets the loudness exactly.
    auto click_then_zeros = [](size_t zeros) {
        std::vector<float> s(zeros + 1, 0.0f);
        s[0] = 0.5f;
        return s;
    };
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::string line;
        bool gated;
    };
    // The clicks sit around the 0.01 gate: 20000 zeros give sqrt(1/20001) = 0.007071, which is
    // stopped; 9999 give sqrt(1/10000) = 0.01, which passes because the gate stops only what is
    // below it; 100 give 0.099504. The faint tone has a peak just over the first gate and is
    // scaled up, so its RMS is that of a full sine, 1/sqrt(2), about 0.707.
    const std::vector<Case> cases = {
        {"empty", {}, absolute_zero, true},
        {"all zero", std::vector<float>(16000, 0.0f), absolute_zero, true},
        {"NaN is not loud", {std::numeric_limits<float>::quiet_NaN(), 0.0f}, absolute_zero, true},
        {"peak 1e-6", tone(440, 0.1, 1e-6f),
         "INFO 音频 peak=0.00000100 低于绝对门限 0.00001，跳过 ASR\n", true},
        // Exactly at the absolute threshold: not scaled up, so the loudness gate stops it.
        {"peak 1e-5", std::vector<float>(1000, 1e-5f),
         "INFO 归一化后 RMS=0.000010 低于阈值 0.01（原始 peak=0.000010），跳过 ASR\n", true},
        {"click in silence", click_then_zeros(20000),
         "INFO 归一化后 RMS=0.007071 低于阈值 0.01（原始 peak=0.500000），跳过 ASR\n", true},
        {"click at the threshold", click_then_zeros(9999),
         "DEBUG ASR 输入: peak=0.500000, normalized_rms=0.010000\n", false},
        {"short click", click_then_zeros(100),
         "DEBUG ASR 输入: peak=0.500000, normalized_rms=0.099504\n", false},
        {"faint tone", tone(440, 0.5, 2e-5f), "DEBUG ASR 输入: peak=0.000020, normalized_rms=0.707",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows over the whole test, so the length before the call marks where this case's
        // lines begin.
        const size_t before = log.text().size();
        auto r = backend->transcribe_samples(c.samples);
        ASSERT_TRUE(r) << r.error().chain();
        const std::string lines = log.text().substr(before);
        // A stopped case must log its one line and nothing more. A case that passes may be
        // followed by further lines, so only the start is compared, and the skip wording must not
        // appear anywhere.
        if (c.gated) {
            EXPECT_EQ(lines, c.line);
            expect_empty(*r);
        } else {
            EXPECT_TRUE(lines.starts_with(c.line)) << lines;
            EXPECT_EQ(lines.find("跳过 ASR"), std::string::npos) << lines;
        }
    }
}

TEST(SenseVoiceBackend, ReportsModelFilesThatCannotBeLoaded) {
    const fs::path dir = test::home();
    const fs::path tokens = MODEL_DIR / "tokens.txt";
    test::write_file(dir / "garbage.onnx", "this is not a model");
    // A directory passes the check for existence, so this case fails later, when the recogniser is
    // created.
    fs::create_directories(dir / "folder.onnx");
    struct Case {
        fs::path model;
        fs::path tokens;
        std::string error;  // a trailing ": " means "followed by the library's reason"
    };
    // In the first case both files are missing and the model is the one named, which fixes the
    // order of the checks. The third path has a NUL byte inside, kept by the explicit length 2;
    // cut off at that byte it would name the real model, so it must be reported as missing under
    // its full name.
    const std::vector<Case> cases = {
        {dir / "none.onnx", dir / "none.txt", "模型文件不存在: " + (dir / "none.onnx").string()},
        {MODEL_DIR / "model.onnx", dir / "none.txt",
         "tokens 文件不存在: " + (dir / "none.txt").string()},
        {fs::path(std::string(MODEL_DIR / "model.onnx") + std::string("\0x", 2)), tokens,
         "模型文件不存在: " + (MODEL_DIR / "model.onnx").string() + std::string("\0x", 2)},
        {dir / "folder.onnx", tokens, "创建 SenseVoice 识别器失败: Failed to create recognizer"},
        // onnxruntime throws out of the C interface on a file it cannot parse.
        {dir / "garbage.onnx", tokens, "创建 SenseVoice 识别器失败: "},
    };
    for (const Case& c : cases) {
        auto backend = asr::SenseVoiceBackend::from_paths(dir, c.model, c.tokens);
        ASSERT_FALSE(backend) << c.model;
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(backend.error().top().starts_with(c.error)) << backend.error().top();
            EXPECT_GT(backend.error().top().size(), c.error.size());
        } else {
            EXPECT_EQ(backend.error().top(), c.error);
        }
    }

    // The failures leave the library usable in this process.
    auto good = load();
    ASSERT_TRUE(good);
    auto r = good->transcribe_samples(tone(440, 1.0, 0.5f));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->text, "hello world");
}

// The road a dictation takes: a 48 kHz microphone recording, resampled, saved as a WAV file
// by the recorder's own writer, then recognised from the file and from the samples.
TEST(SenseVoiceBackend, RecognisesARecordingResampledAndSavedByTheRecorder) {
    auto backend = load();
    ASSERT_TRUE(backend);
    auto saved = recorder::save_raw_to_temp_wav(tone(440, 1.0, 0.5f, 48000), 48000);
    ASSERT_TRUE(saved) << saved.error().chain();
    // Files at other rates than 16000 Hz are refused, so this success also shows that the
    // recorder's writer brought the 48000 samples down to 16 kHz.
    auto from_file = backend->transcribe(*saved);
    ASSERT_TRUE(from_file) << from_file.error().chain();
    EXPECT_EQ(from_file->text, "hello world");
    EXPECT_EQ(from_file->language, "<|en|>");

    auto resampled = recorder::resample_to_16k(tone(440, 1.0, 0.5f, 48000), 48000);
    ASSERT_TRUE(resampled) << resampled.error().chain();
    auto from_samples = backend->transcribe_samples(*resampled);
    ASSERT_TRUE(from_samples) << from_samples.error().chain();
    EXPECT_EQ(from_samples->text, "hello world");
}

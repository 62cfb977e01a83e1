// The ASR test page: the WAV reader on files of every layout it meets, and runs through the
// real recogniser with the tiny test model.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>

#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTranslator>

#include "asr/global.h"
#include "asr/sense_voice_backend.h"
#include "components/main_window/asr_test_page.h"
#include "components/main_window/page_boxes.h"
#include "core/workers.h"
#include "recorder/wav.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "ui/button.h"
#include "ui/qt_translations.h"
#include "unit/main_window_test_util.h"
#include "wav/reader.h"

using namespace sonvik;
using namespace sonvik::test;
using components::main_window::AsrTestPage;
using wav::SampleFormat;
namespace fs = std::filesystem;

namespace {

void put16(std::string& out, uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}

// A WAV file built byte by byte: `samples` are already encoded little-endian.
std::string wav_bytes(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                      const std::string& samples, bool extensible = false) {
    std::string fmt;
    put16(fmt, extensible ? 0xFFFE : tag);
    put16(fmt, channels);
    put32(fmt, rate);
    put32(fmt, rate * channels * (bits / 8));
    put16(fmt, uint16_t(channels * (bits / 8)));
    put16(fmt, bits);
    if (extensible) {
        put16(fmt, 22);
        put16(fmt, bits);
        put32(fmt, 0);
        put16(fmt, tag);
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string body = "WAVE";
    body += "LIST";  // a chunk the reader must step over
    put32(body, 3);
    body += std::string("abc\0", 4);
    body += "fmt ";
    put32(body, uint32_t(fmt.size()));
    body += fmt;
    body += "data";
    put32(body, uint32_t(samples.size()));
    body += samples;
    std::string out = "RIFF";
    put32(out, uint32_t(body.size()));
    return out + body;
}

std::string pcm16(std::initializer_list<int16_t> values) {
    std::string out;
    for (int16_t v : values)
        put16(out, uint16_t(v));
    return out;
}

fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = home() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// 119 bytes whose data chunk claims 2^32 - 2 bytes of 16-bit samples.
std::string huge_declared_size() {
    std::string bytes = wav_bytes(1, 1, 16000, 16, std::string(119 - 56, '\x01'));
    const size_t at = bytes.find("data") + 4;
    const std::string claim("\xFE\xFF\xFF\xFF", 4);
    bytes.replace(at, 4, claim);
    return bytes;
}

std::vector<float> tone(double hz, double seconds, int rate) {
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.5f * float(std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

std::string encode16(const std::vector<float>& samples, int channels) {
    std::string out;
    for (float s : samples)
        for (int c = 0; c < channels; ++c)
            put16(out, uint16_t(int16_t(std::lround(s * 32767))));
    return out;
}

}  // namespace

TEST(WavReader, DecodesEveryLayoutAndRefusesTheRest) {
    const std::string s24("\x00\x00\x40\x00\x00\xC0", 6);  // 0.5, -0.5
    std::string s32;
    put32(s32, 0x40000000u);
    put32(s32, 0xC0000000u);
    std::string f32;
    float values[] = {0.25f, -1.5f};
    for (float v : values) {
        uint32_t raw;
        std::memcpy(&raw, &v, 4);
        put32(f32, raw);
    }
    const struct {
        const char* name;
        std::string bytes;
        std::vector<float> samples;
        wav::Format format;
    } good[] = {
        {"16k mono",
         wav_bytes(1, 1, 16000, 16, pcm16({16384, -32768})),
         {0.5f, -1.0f},
         {16000, 1, 16, SampleFormat::Int}},
        // Frames averaged; a last frame short of a channel is divided by the full count.
        {"44.1k stereo",
         wav_bytes(1, 2, 44100, 16, pcm16({16384, 0, -16384, -16384, 8192})),
         {0.25f, -0.5f, 0.125f},
         {44100, 2, 16, SampleFormat::Int}},
        {"24 bit", wav_bytes(1, 1, 8000, 24, s24), {0.5f, -0.5f}, {8000, 1, 24, SampleFormat::Int}},
        {"32 bit", wav_bytes(1, 1, 8000, 32, s32), {0.5f, -0.5f}, {8000, 1, 32, SampleFormat::Int}},
        {"float as it is",
         wav_bytes(3, 1, 48000, 32, f32),
         {0.25f, -1.5f},
         {48000, 1, 32, SampleFormat::Float}},
        {"extensible",
         wav_bytes(1, 1, 16000, 16, pcm16({16384}), true),
         {0.5f},
         {16000, 1, 16, SampleFormat::Int}},
        {"no samples", wav_bytes(1, 1, 16000, 16, ""), {}, {16000, 1, 16, SampleFormat::Int}},
        {"highest rate",
         wav_bytes(1, 1, 384000, 16, pcm16({16384})),
         {0.5f},
         {384000, 1, 16, SampleFormat::Int}},
        // Low rates are converted like any other; the length cap keeps what they stand for
        // bounded.
        {"4 kHz",
         wav_bytes(1, 1, 4000, 16, pcm16({16384})),
         {0.5f},
         {4000, 1, 16, SampleFormat::Int}},
        {"1 Hz",
         wav_bytes(1, 1, 1, 16, pcm16({16384, 0})),
         {0.5f, 0.0f},
         {1, 1, 16, SampleFormat::Int}},
    };
    for (const auto& c : good) {
        auto read = wav::read_mono(write("a.wav", c.bytes));
        ASSERT_TRUE(read) << c.name << ": " << read.error().chain();
        EXPECT_EQ(read->samples, c.samples) << c.name;
        EXPECT_EQ(read->format, c.format) << c.name;
    }

    std::string truncated = wav_bytes(1, 1, 16000, 16, pcm16({1, 2, 3}));
    truncated.resize(truncated.size() - 3);
    const std::string huge = huge_declared_size();
    // An odd chunk of more than the file holds, 2^32 - 1 bytes: its pad byte must not wrap it
    // round to an empty chunk.
    std::string endless = wav_bytes(1, 1, 16000, 16, pcm16({1}));
    endless.insert(12, std::string("junk\xFF\xFF\xFF\xFF", 8));
    const struct {
        const char* name;
        std::string bytes;
        std::string error;
    } bad[] = {
        {"8 bit", wav_bytes(1, 1, 8000, 8, "\x80\x80"), "不支持的 WAV 格式: Int 8bit"},
        {"64-bit float", wav_bytes(3, 1, 8000, 64, std::string(8, '\0')),
         "不支持的 WAV 格式: Float 64bit"},
        {"not a WAV", "ID3 this is an mp3 file, not a wave",
         "无法读取 WAV 文件: 不是 RIFF/WAVE 文件"},
        {"empty", "", "无法读取 WAV 文件: 文件太短，不是 WAV 文件"},
        {"compressed", wav_bytes(2, 1, 8000, 4, "\0\0", false),
         "无法读取 WAV 文件: 不支持的编码 2"},
        {"cut short", truncated, "读取 WAV 采样失败: 数据在第 1 个采样处中断"},
        {"huge declared data size", huge, "读取 WAV 采样失败: 数据在第 31 个采样处中断"},
        {"chunk beyond the file", endless, "无法读取 WAV 文件: 缺少 fmt 块"},
        {"no rate", wav_bytes(1, 1, 0, 16, pcm16({1})), "无法读取 WAV 文件: 采样率为 0"},
        {"over 384 kHz", wav_bytes(1, 1, 384001, 16, pcm16({1})),
         "无法读取 WAV 文件: 采样率 384001 Hz 超过 384000 Hz"},
        // Three samples at 1 Hz: three seconds, one more than this test allows.
        {"longer than the cap", wav_bytes(1, 1, 1, 16, pcm16({1, 2, 3})),
         "无法读取 WAV 文件: 音频长 3.0 秒，超过 2 秒的上限"},
    };
    for (const auto& c : bad) {
        auto read = wav::read_mono(write("b.wav", c.bytes), {.audio_seconds = 2});
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().chain(), c.error) << c.name;
    }
    EXPECT_TRUE(
        wav::read_mono(home() / "absent.wav").error().chain().starts_with("无法读取 WAV 文件: "));
}

TEST(WavReader, StepsOverThePadByteOfAnOddSizedFormatChunk) {
    std::string fmt;
    put16(fmt, 1);
    put16(fmt, 1);
    put32(fmt, 16000);
    put32(fmt, 32000);
    put16(fmt, 2);
    put16(fmt, 16);
    fmt += '\x07';  // one byte of extra format data makes the chunk odd
    std::string body = "WAVEfmt ";
    put32(body, uint32_t(fmt.size()));
    body += fmt;
    body += '\0';  // pad byte
    body += "data";
    put32(body, 4);
    body += pcm16({16384, -16384});
    std::string bytes = "RIFF";
    put32(bytes, uint32_t(body.size()));
    auto read = wav::read_mono(write("odd.wav", bytes + body));
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_EQ(read->samples, (std::vector<float>{0.5f, -0.5f}));
}

namespace {

// Runs `body` in a child under an address-space limit 256 MiB above what the test process
// takes now, so the test process itself never runs short. The exit status: what `body`
// returned (true: 0, false: 1), 2 when it threw, 3 when the limit could not be set, -1 when
// a signal ended the child.
int under_memory_cap(const std::function<bool()>& body) {
    const pid_t pid = test::fork_when_others_sleep();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
        const rlimit cap{limit, limit};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0)
            ::_exit(3);
        // The child must end here whatever happens: back in the test runner it would go on
        // with the other tests.
        try {
            ::_exit(body() ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// A header that claims nearly 4 GiB of samples must not make a short file reserve memory
// for them: under an address-space limit far below the claim, the reader still answers with
// its own error. The limit is set in a child, so the test process itself never runs short.
TEST(WavReader, AHugeDeclaredSizeReadsWithinAMemoryLimit) {
    const fs::path path = write("huge.wav", huge_declared_size());
    EXPECT_EQ(under_memory_cap([&] {
                  auto read = wav::read_mono(path);
                  return !read && read.error().chain().starts_with("读取 WAV 采样失败: ");
              }),
              0);
}

TEST(WavReader, RefusesAFileOverTheLimitBeforeReadingIt) {
    const fs::path path = write("big.wav", wav_bytes(1, 1, 16000, 16, pcm16({1})));
    // Sparse: no disk is spent on the 2 GiB.
    fs::resize_file(path, components::main_window::WAV_FILE_LIMIT + 1);
    auto read = wav::read_mono(path, {.file_bytes = components::main_window::WAV_FILE_LIMIT});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(), "无法读取 WAV 文件: 文件超过 2048 MiB 的上限");
    EXPECT_EQ(read.error().kind(), core::ErrorKind::TooLarge);
}

class AsrTestPageTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        asr::GlobalAsrBackend.set(
            std::make_shared<core::Locked<std::shared_ptr<asr::AsrBackend>>>());
        open();
        go_to(Section::AsrBenchmark);
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        asr::GlobalAsrBackend.set(nullptr);
    }
    static void install_tiny_model() {
        const fs::path dir = SONVIK_TINY_MODEL_DIR;
        auto backend =
            asr::SenseVoiceBackend::from_paths(dir, dir / "model.onnx", dir / "tokens.txt");
        ASSERT_TRUE(backend) << backend.error().chain();
        *asr::GlobalAsrBackend.get()->lock() = *backend;
    }
    static AsrTestPage* page() {
        return static_cast<AsrTestPage*>(view()->page(Section::AsrBenchmark));
    }
    static QString text(const char* id) { return find<QLabel>(id)->text(); }
    // Picks the file and runs the test to its end.
    static void run(const fs::path& file) {
        page()->choose_bench_file(file);
        render();
        QTest::mouseClick(find<ui::Button>("bench-run"), Qt::LeftButton);
        render();
        ASSERT_TRUE(wait_until([] { return !page()->running(); }, std::chrono::seconds(30)));
        render();
    }
    static size_t temp_wavs() {
        size_t n = 0;
        std::error_code missing;
        for (const auto& e : fs::directory_iterator(recorder::temp_dir(), missing))
            n += e.path().filename().string().ends_with(".record.wav");
        return n;
    }
};

TEST_F(AsrTestPageTest, WithoutAModelEvenAnUnreadableFileSaysTheModelIsMissing) {
    EXPECT_EQ(text("bench-file-name"), "未选择文件");
    EXPECT_FALSE(find<ui::Button>("bench-run")->isEnabled());
    run(write("not.wav", "nothing"));
    EXPECT_EQ(find<components::main_window::ErrorBox>("bench-error")->message(),
              "ASR 模型未就绪，请先完成默认模型下载");
    EXPECT_EQ(text("bench-file-name"), "not.wav");
}

TEST_F(AsrTestPageTest, TranscribesWithTheTinyModelAndConvertsOnlyWhatIsNot16kMono) {
    install_tiny_model();
    LogLines log("sonvik::components::main_window::asr_test");

    const size_t before = temp_wavs();
    run(write("tone16k.wav", wav_bytes(1, 1, 16000, 16, encode16(tone(440, 1.0, 16000), 1))));
    ASSERT_TRUE(page()->result()) << page()->error().value_or("");
    EXPECT_EQ(text("bench-transcript"), "hello world");
    EXPECT_EQ(text("bench-language"), "<|en|>");
    EXPECT_EQ(text("bench-duration"), "1.00s");
    EXPECT_TRUE(text("bench-elapsed").endsWith("ms"));
    EXPECT_EQ(temp_wavs(), before) << "a 16 kHz mono file is recognised as it is";
    for (const auto& line : log.lines())
        EXPECT_FALSE(line.starts_with("INFO Benchmark: 输入"));

    // 44.1 kHz stereo: converted into a temporary file, duration = frames / 44100.
    run(write("tone44k.wav", wav_bytes(1, 2, 44100, 16, encode16(tone(4000, 0.5, 44100), 2))));
    ASSERT_TRUE(page()->result()) << page()->error().value_or("");
    EXPECT_EQ(text("bench-transcript"), "你好世界");
    EXPECT_EQ(text("bench-duration"), "0.50s");
    EXPECT_TRUE(log.contains("INFO Benchmark: 输入 44100Hz 2ch，需重采样为 16kHz mono"));
    EXPECT_EQ(temp_wavs(), before + 1);

    // 4 kHz, under any rate a microphone records at: resampled and recognised all the same.
    run(write("tone4k.wav", wav_bytes(1, 1, 4000, 16, encode16(tone(440, 1.0, 4000), 1))));
    ASSERT_TRUE(page()->result()) << page()->error().value_or("");
    EXPECT_EQ(text("bench-transcript"), "hello world");
    EXPECT_EQ(text("bench-duration"), "1.00s");
    EXPECT_TRUE(log.contains("INFO Benchmark: 输入 4000Hz 1ch，需重采样为 16kHz mono"));
    EXPECT_EQ(temp_wavs(), before + 2);

    // Silence: an empty transcript without a language.
    run(write("silence.wav", wav_bytes(1, 1, 16000, 16, std::string(32000, '\0'))));
    EXPECT_EQ(text("bench-transcript"), "(空 — 可能是静音音频)");
    EXPECT_EQ(text("bench-language"), "未知");

    // No samples at all: zero duration, zero RTF.
    run(write("empty.wav", wav_bytes(1, 1, 16000, 16, "")));
    ASSERT_TRUE(page()->result()) << page()->error().value_or("");
    EXPECT_EQ(text("bench-duration"), "0.00s");
    EXPECT_EQ(text("bench-rtf"), "0.0000");

    // A new file clears the shown result.
    page()->choose_bench_file(home() / "other.wav");
    render();
    EXPECT_FALSE(find<QWidget>("bench-result")->isVisibleTo(window()));
}

TEST_F(AsrTestPageTest, TheFileDialogSpeaksChineseAndOpensInTheFolderChosenLast) {
    struct Installed {
        QTranslator* translator = ui::install_qt_translations();
        ~Installed() {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
    } qt;
    ASSERT_TRUE(qt.translator) << "Qt's translations (qt6-translations-l10n) are not installed";

    auto open_dialog = [] {
        QTest::mouseClick(find<ui::Button>("bench-pick-file"), Qt::LeftButton);
        return window()->findChild<QFileDialog*>();
    };
    auto close_dialog = [](QFileDialog* dialog) {
        QPointer<QFileDialog> gone(dialog);
        dialog->reject();
        EXPECT_TRUE(wait_until([&] { return gone.isNull(); }));
    };
    auto texts = [](QFileDialog* dialog) {
        QStringList out;
        for (auto* button : dialog->findChildren<QAbstractButton*>())
            out << button->text();
        for (auto* label : dialog->findChildren<QLabel*>())
            out << label->text();
        return out.join('|');
    };

    QFileDialog* dialog = open_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), home());
    const QString shown = texts(dialog);
    for (const char* chinese : {"打开", "取消", "查找范围", "文件名"})
        EXPECT_TRUE(shown.contains(QString::fromUtf8(chinese)))
            << chinese << " in " << shown.toStdString();
    for (const char* english : {"Open", "Cancel", "Look in", "File name"})
        EXPECT_FALSE(shown.contains(english)) << english << " in " << shown.toStdString();
    close_dialog(dialog);

    fs::create_directories(home() / "录音");
    page()->choose_bench_file(home() / "录音" / "a.wav");
    dialog = open_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), home() / "录音");
    close_dialog(dialog);

    // The context menu of every text field comes from the same translations.
    QLineEdit field;
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList entries;
    for (QAction* action : menu->actions())
        entries << action->text();
    EXPECT_TRUE(entries.join('|').contains("复制")) << entries.join('|').toStdString();
}

TEST_F(AsrTestPageTest, A16kMonoFileOfFloatSamplesIsConvertedFirst) {
    install_tiny_model();
    std::string f32;
    for (float v : tone(440, 1.0, 16000)) {
        uint32_t raw;
        std::memcpy(&raw, &v, 4);
        put32(f32, raw);
    }
    const size_t before = temp_wavs();
    LogLines log("sonvik::components::main_window::asr_test");
    run(write("float16k.wav", wav_bytes(3, 1, 16000, 32, f32)));
    ASSERT_TRUE(page()->result()) << page()->error().value_or("");
    EXPECT_EQ(text("bench-transcript"), "hello world");
    EXPECT_EQ(text("bench-duration"), "1.00s");
    EXPECT_EQ(temp_wavs(), before + 1);
    // Only the sample format changes, and the log says so: nothing is resampled.
    EXPECT_TRUE(log.contains("INFO Benchmark: 输入 Float 32bit，需转换为 16-bit 整数采样"));
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("需重采样"), std::string::npos) << line;
}

namespace {

// A recogniser that fails by throwing, as an allocation deep in a library can.
struct ThrowingBackend : asr::AsrBackend {
    std::function<void()> raise;
    core::Result<asr::AsrResult> transcribe(const fs::path&) override {
        raise();
        return asr::AsrResult{};
    }
    core::Result<asr::AsrResult> transcribe_samples(const std::vector<float>&) override {
        raise();
        return asr::AsrResult{};
    }
};

}  // namespace

TEST(AsrBench, AnExceptionInTheRunBecomesItsErrorLine) {
    const fs::path file = write("a.wav", wav_bytes(1, 1, 16000, 16, pcm16({1, 2})));
    auto backend = std::make_shared<ThrowingBackend>();
    const struct {
        std::function<void()> raise;
        std::string error;
    } cases[] = {
        {[] { throw std::bad_alloc(); }, "内存不足，无法处理该音频文件"},
        {[] { throw std::runtime_error("broken"); }, "ASR 测试失败: broken"},
    };
    for (const auto& c : cases) {
        backend->raise = c.raise;
        auto outcome = components::main_window::run_bench(file, backend);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().chain(), c.error);
    }
}

namespace {

// A backend that must not be reached.
struct UnreachedBackend : asr::AsrBackend {
    core::Result<asr::AsrResult> transcribe(const fs::path&) override {
        ADD_FAILURE() << "recognised audio over the cap";
        return asr::AsrResult{};
    }
    core::Result<asr::AsrResult> transcribe_samples(const std::vector<float>&) override {
        ADD_FAILURE() << "recognised audio over the cap";
        return asr::AsrResult{};
    }
};

// A WAV file of `seconds` of silence whose data takes no disk: the header and then a hole.
fs::path sparse_wav(const std::string& name, uint32_t rate, uint16_t channels, uint64_t seconds) {
    const uint64_t bytes = seconds * rate * channels * 2;
    std::string header = wav_bytes(1, channels, rate, 16, "");
    const size_t at = header.find("data") + 4;
    std::string size;
    put32(size, uint32_t(std::min<uint64_t>(bytes, 0xFFFFFFFFu)));
    header.replace(at, 4, size);
    const fs::path path = write(name, header);
    fs::resize_file(path, header.size() + bytes);
    return path;
}

}  // namespace

// Every way through the run has the length cap, the file recognised as it is too, and the
// cap is checked before a sample is read: under an address-space limit far below what
// reading would take, the run still ends with its own refusal.
TEST(AsrBench, AudioOverAnHourIsRefusedBeforeItIsRead) {
    const struct {
        const char* name;
        uint32_t rate;
        uint16_t channels;
        uint64_t seconds;
        const char* error;
    } cases[] = {
        {"4 hours at 16 kHz mono", 16000, 1, 4 * 3600,
         "无法读取 WAV 文件: 音频长 14400.0 秒，超过 3600 秒的上限"},
        {"2 hours at 48 kHz stereo", 48000, 2, 2 * 3600,
         "无法读取 WAV 文件: 音频长 7200.0 秒，超过 3600 秒的上限"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = sparse_wav("long.wav", c.rate, c.channels, c.seconds);
        EXPECT_EQ(under_memory_cap([&] {
                      LogLines log("sonvik::components::main_window::asr_test");
                      auto run = components::main_window::run_bench(
                          path, std::make_shared<UnreachedBackend>());
                      const std::string shown = "无法读取 WAV 文件: ";
                      return !run && run.error().chain() == c.error &&
                             log.contains("WARN ASR 测试未读取 " + path.string() + ": " +
                                          std::string(c.error).substr(shown.size()));
                  }),
                  0);
    }
}

// The cap (one second here) holds for a file recognised as it is as well as for one that is
// converted, and audio just within it is recognised.
TEST(AsrBench, TheLengthCapHoldsOnEveryPath) {
    auto backend = std::make_shared<ThrowingBackend>();
    backend->raise = [] {};
    for (const uint32_t rate : {16000u, 8000u}) {
        SCOPED_TRACE(rate);
        const std::string second = encode16(std::vector<float>(rate, 0.1f), 1);
        const auto fits = components::main_window::run_bench(
            write("fits.wav", wav_bytes(1, 1, rate, 16, second)), backend, 1);
        EXPECT_TRUE(fits) << fits.error().chain();
        const auto over = components::main_window::run_bench(
            write("over.wav", wav_bytes(1, 1, rate, 16, second + pcm16({1}))), backend, 1);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().chain(), "无法读取 WAV 文件: 音频长 1.0 秒，超过 1 秒的上限");
    }
}

// A 7 KB file at 1 Hz holds under an hour of audio, but at 16 kHz it would be 5,120 s: the cap
// holds for the length after the conversion, before the conversion is made.
TEST(AsrBench, TheCapHoldsForTheLengthAfterConversion) {
    const fs::path path =
        write("slow.wav", wav_bytes(1, 1, 1, 16, encode16(std::vector<float>(3500, 0.1f), 1)));
    EXPECT_EQ(under_memory_cap([&] {
                  auto run = components::main_window::run_bench(
                      path, std::make_shared<UnreachedBackend>());
                  return !run && run.error().chain() ==
                                     "无法读取 WAV 文件: 转换为 16kHz 后音频长 5120.0 秒，超过 "
                                     "3600 秒的上限";
              }),
              0);
}

namespace {

// A recogniser that holds the run until the test lets it go.
struct HeldBackend : asr::AsrBackend {
    std::atomic<bool> reached{false};
    std::atomic<bool> released{false};
    core::Result<asr::AsrResult> transcribe(const fs::path&) override {
        reached = true;
        while (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return asr::AsrResult{};
    }
    core::Result<asr::AsrResult> transcribe_samples(const std::vector<float>&) override {
        return asr::AsrResult{};
    }
};

}  // namespace

// A run is one of the run's workers, which a quit does not wait for past its limit.
TEST_F(AsrTestPageTest, ARunIsOneOfTheRunsWorkers) {
    auto backend = std::make_shared<HeldBackend>();
    *asr::GlobalAsrBackend.get()->lock() = backend;
    page()->choose_bench_file(
        write("tone16k.wav", wav_bytes(1, 1, 16000, 16, encode16(tone(440, 0.5, 16000), 1))));
    render();
    QTest::mouseClick(find<ui::Button>("bench-run"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return backend->reached.load(); }));
    const std::vector<std::string> running = core::workers().running();
    EXPECT_NE(std::find(running.begin(), running.end(), "asr-test"), running.end());
    backend->released = true;
    ASSERT_TRUE(wait_until([] { return !page()->running(); }));
    render();
    EXPECT_TRUE(page()->result());
}

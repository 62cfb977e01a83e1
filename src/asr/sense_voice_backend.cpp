/*
 * Recognises speech with the sherpa-onnx library and turns its failures, thrown exceptions
 * included, into core::Result errors. from_paths checks the files and the library version before
 * it builds the recogniser. transcribe reads a WAV file and passes its samples to
 * transcribe_samples, which scales a copy to full level, answers near-silence with an empty result
 * and otherwise runs one stream under the recogniser's lock. Text, tokens and timestamps are
 * copied out before the library's own result is destroyed.
 */
#include "asr/sense_voice_backend.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "asr/sherpa_onnx_c.h"
#include "core/text.h"
#include "logger.h"
#include "wav/reader.h"

namespace sonvik::asr {

namespace fs = std::filesystem;

namespace {

const logger::Target LOG{"sonvik::asr"};

constexpr int32_t SAMPLE_RATE = 16000;
constexpr int32_t FEATURE_DIM = 80;
// Below this peak the recording is taken for digital silence.
constexpr float ABSOLUTE_GATE = 1e-5f;
// This is the gate's value as the log prints it; it must change together with the number, as must
// the text of the loudness gate.
constexpr std::string_view ABSOLUTE_GATE_TEXT = "0.00001";
// Below this RMS of the peak-normalised audio there is nothing but clicks and hiss.
constexpr float LOUDNESS_GATE = 0.01f;
constexpr std::string_view LOUDNESS_GATE_TEXT = "0.01";
// The recogniser takes the sample count as a signed 32-bit value.
constexpr size_t MAX_SAMPLES = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// A null pointer from the library becomes an empty string, since building a string_view from null
// is undefined.
std::string lossy_utf8(const char* text) {
    return text ? text::lossy_utf8(std::string_view(text)) : "";
}

// A path with a NUL byte cannot name a file, and handing it to a C interface would name
// another one (the part before the NUL).
bool has_nul(const fs::path& path) {
    return path.native().find('\0') != std::string::npos;
}

// Only the file's status is asked for, so this tells whether the path can be reached, not whether
// its contents can be read.
bool metadata_readable(const fs::path& path) {
    if (has_nul(path))
        return false;
    std::error_code ec;
    static_cast<void>(fs::status(path, ec));
    return !ec;
}

// A recogniser, stream or result exists only once the library is loaded.
const SherpaOnnxFunctions& sherpa() {
    return *core::load_once<SherpaOnnxFunctions>();
}

// The recogniser's language text ("<|en|>") as it stands: the backend service, the log and the
// test page all take that text. Only an empty one means no language.
std::optional<std::string> language_of(std::string tag) {
    if (tag.empty())
        return std::nullopt;
    return tag;
}

// unique_ptr calls its deleter from a noexcept destructor, where an escaping exception would end
// the process; that is why exceptions stop here and in the other deleters.
struct StreamDeleter {
    void operator()(const SherpaOnnxOfflineStream* stream) const {
        try {
            sherpa().SherpaOnnxDestroyOfflineStream(stream);
        } catch (...) {
        }
    }
};
using StreamHandle = std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter>;

struct ResultDeleter {
    void operator()(const SherpaOnnxOfflineRecognizerResult* result) const {
        try {
            sherpa().SherpaOnnxDestroyOfflineRecognizerResult(result);
        } catch (...) {
        }
    }
};
using ResultHandle = std::unique_ptr<const SherpaOnnxOfflineRecognizerResult, ResultDeleter>;

// The strings and arrays in `r` belong to the library and go with its result handle, so each value
// kept is copied.
AsrResult copy_result(const SherpaOnnxOfflineRecognizerResult& r) {
    AsrResult out;
    out.text = lossy_utf8(r.text);
    // A negative count is taken as zero; converted directly to size_t it would become a huge
    // length for the loop and the copy below.
    size_t count = r.count > 0 ? static_cast<size_t>(r.count) : 0;
    if (r.tokens) {
        // The tokens lie end to end, each closed by a NUL. With the bytes "a", NUL, "bc", NUL and
        // a count of 2, the first step moves `at` by 2 and the second by 3; an empty token moves
        // it by 1.
        const char* at = r.tokens;
        for (size_t i = 0; i < count; ++i) {
            std::string_view token(at);
            out.tokens.push_back(text::lossy_utf8(token));
            at += token.size() + 1;
        }
    }
    if (r.timestamps)
        out.timestamps.assign(r.timestamps, r.timestamps + count);
    out.language = language_of(lossy_utf8(r.lang));
    return out;
}

// Runs one utterance through the recogniser; the caller holds the recogniser's lock.
core::Result<AsrResult> recognise(const SherpaOnnxOfflineRecognizer* recognizer,
                                  const std::vector<float>& samples) {
    const SherpaOnnxFunctions& onnx = sherpa();
    try {
        // The stream is declared before the result, so on return the result is destroyed first and
        // the stream after it.
        StreamHandle stream(onnx.SherpaOnnxCreateOfflineStream(recognizer));
        if (!stream)
            return core::fail("语音识别失败: Failed to create stream");
        // The cast cannot overflow, because transcribe_samples has already refused more than
        // MAX_SAMPLES samples.
        onnx.SherpaOnnxAcceptWaveformOffline(stream.get(), SAMPLE_RATE, samples.data(),
                                             static_cast<int32_t>(samples.size()));
        onnx.SherpaOnnxDecodeOfflineStream(recognizer, stream.get());
        ResultHandle result(onnx.SherpaOnnxGetOfflineStreamResult(stream.get()));
        if (!result)
            return core::fail("语音识别失败: Failed to get result");
        return copy_result(*result);
    } catch (const std::exception& e) {
        return core::fail("语音识别失败: {}", lossy_utf8(e.what()));
    } catch (...) {
        return core::fail("语音识别失败: unknown exception");
    }
}

// The samples of a 16 kHz 16-bit PCM WAV file; the error's chain is the reason.
core::Result<std::vector<float>> read_wav_16k(const fs::path& path) {
    if (has_nul(path))
        return core::fail("The path contains a NUL byte.");
    auto file = wav::Reader::open(path);
    if (!file)
        return core::failed(file);
    const wav::Format& format = file->format();
    if (format.sample_rate != SAMPLE_RATE)
        return core::fail("The sample rate must be 16000.");
    if (format.sample_format != wav::SampleFormat::Int || format.bits_per_sample != 16)
        return core::fail("The samples must be 16-bit integer PCM.");
    // The length is checked before read_mono, so a file that is too long is refused without its
    // samples being loaded.
    if (file->samples() > MAX_SAMPLES)
        return core::fail("The file holds more samples than can be recognised at once.");
    return file->read_mono();
}

}  // namespace

void SenseVoiceBackend::RecognizerDeleter::operator()(
    const SherpaOnnxOfflineRecognizer* recognizer) const {
    try {
        sherpa().SherpaOnnxDestroyOfflineRecognizer(recognizer);
    } catch (...) {
    }
}

// The affinity mask counts the processors this process may use, not those of the machine: 4
// allowed out of 16 give 2 threads. One processor gives 1 / 2 = 0, which is raised to 1, as is the
// 0 that hardware_concurrency may return when the number is unknown.
int recognizer_thread_count() {
    long processors = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        processors = CPU_COUNT(&set);
    } else {
        processors = static_cast<long>(std::thread::hardware_concurrency());
    }
    return static_cast<int>(std::max(1L, processors / 2));
}

// The constructor is public because std::make_shared has to call it; the private Key parameter
// marks it as meant for from_paths.
SenseVoiceBackend::SenseVoiceBackend(Key, fs::path model_dir, RecognizerHandle recognizer)
    : model_dir_(std::move(model_dir)), recognizer_(std::move(recognizer)) {}

core::Result<std::shared_ptr<SenseVoiceBackend>> SenseVoiceBackend::from_paths(
    const fs::path& model_dir, const fs::path& model_file, const fs::path& tokens_file) {
    if (!metadata_readable(model_file)) {
        return core::fail("模型文件不存在: {}", text::lossy_utf8(model_file.native()));
    }
    if (!metadata_readable(tokens_file)) {
        return core::fail("tokens 文件不存在: {}", text::lossy_utf8(tokens_file.native()));
    }

    // The config stores bare pointers into these two strings, so they must stay alive and
    // unchanged until the recogniser has been created.
    const std::string model = text::lossy_utf8(model_file.native());
    const std::string tokens = text::lossy_utf8(tokens_file.native());
    // The braces zero the whole struct, which leaves null pointers in the blocks of the other
    // model kinds; only the SenseVoice block is filled in.
    SherpaOnnxOfflineRecognizerConfig config{};
    config.feat_config.sample_rate = SAMPLE_RATE;
    config.feat_config.feature_dim = FEATURE_DIM;
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = recognizer_thread_count();
    config.model_config.debug = 0;
    config.model_config.provider = "cpu";
    config.model_config.sense_voice.model = model.c_str();
    config.model_config.sense_voice.language = "auto";
    config.model_config.sense_voice.use_itn = 1;

    const auto& library = core::load_once<SherpaOnnxFunctions>();
    if (!library)
        return core::fail("创建 SenseVoice 识别器失败: {}", library.error().chain());
    try {
        // Our declarations of the library's structs hold for one release only.
        std::string version = lossy_utf8(library->SherpaOnnxGetVersionStr());
        // The check must come before the config is handed over: a release with another layout
        // would read the fields at the wrong offsets.
        if (version != sherpa_onnx_expected_version) {
            return core::fail("创建 SenseVoice 识别器失败: sherpa-onnx {} is not the expected {}",
                              version, sherpa_onnx_expected_version);
        }
        RecognizerHandle recognizer(library->SherpaOnnxCreateOfflineRecognizer(&config));
        if (!recognizer)
            return core::fail("创建 SenseVoice 识别器失败: Failed to create recognizer");
        return std::make_shared<SenseVoiceBackend>(Key{}, model_dir, std::move(recognizer));
    } catch (const std::exception& e) {
        // An unreadable model file ends up here: onnxruntime throws instead of returning null.
        return core::fail("创建 SenseVoice 识别器失败: {}", lossy_utf8(e.what()));
    } catch (...) {
        return core::fail("创建 SenseVoice 识别器失败: unknown exception");
    }
}

core::Result<AsrResult> SenseVoiceBackend::transcribe(const fs::path& wav_16k) {
    // The path must be valid UTF-8 because its bytes go into the error message below unchanged.
    if (!text::is_valid_utf8(wav_16k.native()))
        return core::fail("路径含非法 UTF-8");
    auto samples = read_wav_16k(wav_16k);
    if (!samples)
        return core::fail("读取音频失败 {}: {}", wav_16k.native(), samples.error().chain());
    return transcribe_samples(*samples);
}

core::Result<AsrResult> SenseVoiceBackend::transcribe_samples(
    const std::vector<float>& samples_16k) {
    if (samples_16k.size() > MAX_SAMPLES) {
        return core::fail("音频过长: {} 个采样，识别器一次最多接受 {} 个", samples_16k.size(),
                          MAX_SAMPLES);
    }
    // The scaling works in place, so it needs a copy to leave the caller's samples alone.
    std::vector<float> samples = samples_16k;

    float peak = 0.0f;
    for (float s : samples) {
        if (!std::isnan(s))
            peak = std::max(peak, std::fabs(s));
    }
    if (peak > ABSOLUTE_GATE) {
        // The loudest sample ends up at 1 in size: a peak of 0.25 gives a scale of 4, and a sample
        // of 0.1 becomes 0.4. The loudness gate below therefore does not depend on the recording
        // level.
        const float scale = 1.0f / peak;
        for (float& s : samples)
            s *= scale;
    }
    // Empty input has a peak of 0 and returns here, which keeps the division by samples.size()
    // below from dividing by zero.
    if (peak < ABSOLUTE_GATE) {
        LOG.info("音频 peak={:.8f} 低于绝对门限 {}，跳过 ASR", peak, ABSOLUTE_GATE_TEXT);
        return AsrResult{};
    }

    double sum = 0.0;
    for (float s : samples)
        sum += static_cast<double>(s) * static_cast<double>(s);
    // A lone click is caught here: one sample at 1 among 16000 samples, the rest zero, gives
    // sqrt(1 / 16000), about 0.0079, which is under the gate of 0.01.
    const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
    if (rms < LOUDNESS_GATE) {
        LOG.info("归一化后 RMS={:.6f} 低于阈值 {}（原始 peak={:.6f}），跳过 ASR", rms,
                 LOUDNESS_GATE_TEXT, peak);
        return AsrResult{};
    }
    LOG.debug("ASR 输入: peak={:.6f}, normalized_rms={:.6f}", peak, rms);

    // The lock is taken after the scaling and the gates, so other threads wait only for the
    // recognition itself. It is held until recognise has copied the result.
    auto recognizer = recognizer_.lock();
    return recognise(recognizer->get(), samples);
}

}  // namespace sonvik::asr

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

// Reads a WAV file of any rate and channel count for the ASR test, mixed down to mono.
namespace sonvik::components::main_window {

enum class SampleFormat : uint8_t { Int, Float };

// "Int" or "Float", as messages name the sample format.
inline const char* sample_format_text(SampleFormat format) {
    return format == SampleFormat::Int ? "Int" : "Float";
}

// The format as the file's header states it.
struct WavFormat {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint16_t bits_per_sample = 0;
    SampleFormat sample_format = SampleFormat::Int;

    bool operator==(const WavFormat&) const = default;
};

struct MonoAudio {
    std::vector<float> samples;
    WavFormat format;
};

// Larger files are refused before anything is read: the whole audio is held in memory.
inline constexpr uint64_t WAV_FILE_LIMIT = uint64_t{2} << 30;

// The longest audio the ASR test takes, in seconds (an hour). It is what bounds the memory
// and time a run takes whatever the file's rate: converted to 16 kHz, a few samples at a low
// rate stand for many, and the recogniser's own work grows with the length.
inline constexpr uint32_t MAX_AUDIO_SECONDS = 60 * 60;

// The highest rate a header may state.
inline constexpr uint32_t MAX_SAMPLE_RATE = 384'000;

struct WavLimits {
    uint64_t file_bytes = WAV_FILE_LIMIT;
    uint32_t audio_seconds = MAX_AUDIO_SECONDS;
};

// PCM of 16, 24 or 32 bits (scaled to -1 ... 1) or 32-bit float, in a RIFF/WAVE file with a
// plain or extensible format chunk, at any rate up to MAX_SAMPLE_RATE. Several channels are
// averaged frame by frame. A file over the size limit, or one whose header and data make
// more audio than the length limit, is refused (and the refusal logged) before a sample is
// read. The error is the text shown to the user: "无法读取 WAV 文件: ...",
// "不支持的 WAV 格式: Int 8bit", "读取 WAV 采样失败: ...".
std::expected<MonoAudio, std::string> read_wav_as_mono_f32(const std::filesystem::path& path,
                                                           WavLimits limits = {});

}  // namespace sonvik::components::main_window

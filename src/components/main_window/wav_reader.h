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

// The rates audio devices record at. A header outside them is refused: converted to 16 kHz,
// a few samples at 1 Hz would stand for hours of audio.
inline constexpr uint32_t MIN_SAMPLE_RATE = 8'000;
inline constexpr uint32_t MAX_SAMPLE_RATE = 384'000;

// PCM of 16, 24 or 32 bits (scaled to -1 ... 1) or 32-bit float, in a RIFF/WAVE file with a
// plain or extensible format chunk, at a rate from MIN_SAMPLE_RATE to MAX_SAMPLE_RATE.
// Several channels are averaged frame by frame. The error is the text shown to the user:
// "无法读取 WAV 文件: ...", "不支持的 WAV 格式: Int 8bit", "读取 WAV 采样失败: ...".
std::expected<MonoAudio, std::string> read_wav_as_mono_f32(const std::filesystem::path& path,
                                                           uint64_t size_limit = WAV_FILE_LIMIT);

}  // namespace sonvik::components::main_window

#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "core/error.h"

// Reads WAV files in two steps: the header first, so that a caller can refuse a file by what
// it states before a sample is read, then the samples.
namespace sonvik::wav {

enum class SampleFormat : uint8_t { Int, Float };

// "Int" or "Float", as messages name the sample format.
inline const char* sample_format_text(SampleFormat format) {
    return format == SampleFormat::Int ? "Int" : "Float";
}

// The format as the file's header states it.
struct Format {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint16_t bits_per_sample = 0;
    SampleFormat sample_format = SampleFormat::Int;

    bool operator==(const Format&) const = default;
};

// The highest rate a header may state.
inline constexpr uint32_t MAX_SAMPLE_RATE = 384'000;

// A RIFF/WAVE file with a plain or extensible format chunk, at any rate up to
// MAX_SAMPLE_RATE, open at its samples. PCM of 16, 24 or 32 bits (scaled to -1 ... 1) and
// 32-bit float are decoded.
//
// An error is its reason under a context the user reads: "无法读取 WAV 文件" for a file that
// cannot be opened or whose header is no WAV header (kind Damaged), "不支持的 WAV 格式" for
// an encoding that is not decoded ("Int 8bit"), "读取 WAV 采样失败" for data that ends before
// its header says (kind Damaged).
class Reader {
public:
    // Reads the header up to the data chunk. A file larger than `max_file_bytes` is refused
    // before anything is read (kind TooLarge).
    static core::Result<Reader> open(
        const std::filesystem::path& path,
        uint64_t max_file_bytes = std::numeric_limits<uint64_t>::max());

    const Format& format() const { return format_; }
    // The samples of all channels that the file holds: what its header states, as far as the
    // file really has them. The header's size is only a claim, so this is what a caller can
    // bound the memory and time of a read by.
    uint64_t samples() const { return present_; }
    // A last frame that lacks channels counts whole.
    uint64_t frames() const { return (present_ + format_.channels - 1) / format_.channels; }

    // Whether read_mono can decode the samples.
    core::Status decodable() const;
    // Every sample, the channels averaged frame by frame; a last frame that lacks channels
    // counts as if they were silent. Reads the file once.
    core::Result<std::vector<float>> read_mono();

private:
    Reader() = default;

    std::ifstream in_;
    Format format_;
    uint64_t claimed_ = 0;  // samples of all channels, as the header states them
    uint64_t present_ = 0;
};

struct MonoAudio {
    std::vector<float> samples;
    Format format;
};

// What a whole read takes at most.
struct Limits {
    uint64_t file_bytes = std::numeric_limits<uint64_t>::max();
    uint32_t audio_seconds = std::numeric_limits<uint32_t>::max();
};

// The whole file mixed down to mono. A file over the size limit, or one whose header and data
// make more audio than the length limit, is refused (kind TooLarge, the reason under
// "无法读取 WAV 文件") before a sample is read.
core::Result<MonoAudio> read_mono(const std::filesystem::path& path, Limits limits = {});

}  // namespace sonvik::wav

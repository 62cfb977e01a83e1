/*
 * Reads a WAV file into mono float samples. Reader::open walks the chunk headers, validates the
 * format and leaves the stream at the first sample; Reader::read_mono then decodes from that
 * position in blocks and averages each frame's channels. Because decoding consumes the stream
 * without seeking back, it is meant to run once per opened Reader. The free read_mono ties the
 * steps together and refuses unsupported or overlong audio before decoding. Errors carry a kind,
 * so a caller can tell a damaged file from one that is too large.
 */
#include "wav/reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace sonvik::wav {

namespace {

namespace fs = std::filesystem;

constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_FLOAT = 3;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// Assembles little-endian values byte by byte, so neither the host's byte order nor the pointer's
// alignment matters: bytes 44 AC give 0xAC44, which is 44100.
uint16_t u16(const unsigned char* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
// Each byte is widened before shifting; a top byte of 0x80 or more shifted by 24 as a plain int
// would reach the sign bit.
uint32_t u32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

core::Error unreadable(std::string why, core::ErrorKind kind = core::ErrorKind::Other) {
    return core::Error(std::move(why)).context("无法读取 WAV 文件").kind(kind);
}

core::Error damaged(std::string why) {
    return unreadable(std::move(why), core::ErrorKind::Damaged);
}

// data_offset counts from the start of the file. data_size is what the chunk header declares,
// which may be more than the file holds; Reader::open deals with the difference.
struct Header {
    Format format;
    uint64_t data_offset = 0;
    uint64_t data_size = 0;
};

// Walks the chunks up to the data chunk; the format chunk must come before it.
core::Result<Header> read_header(std::ifstream& in, uint64_t file_size) {
    std::array<unsigned char, 12> riff{};
    if (!in.read(reinterpret_cast<char*>(riff.data()), riff.size()))
        return core::fail(damaged("文件太短，不是 WAV 文件"));
    if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
        return core::fail(damaged("不是 RIFF/WAVE 文件"));

    Header h;
    bool have_format = false;
    // Mirrors the stream's position as a file offset, starting after the 12-byte RIFF header.
    uint64_t pos = 12;
    while (true) {
        std::array<unsigned char, 8> chunk{};
        if (!in.read(reinterpret_cast<char*>(chunk.data()), chunk.size()))
            return core::fail(damaged(have_format ? "缺少 data 块" : "缺少 fmt 块"));
        pos += 8;
        const uint32_t size = u32(chunk.data() + 4);
        // Chunks are padded to an even length, so a size of 5 occupies 6 bytes. The sum is 64-bit
        // because the largest size, 4294967295, would wrap to 0 in 32 bits.
        const uint64_t padded = uint64_t{size} + (size & 1u);
        if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
            // 16 bytes hold the fields read below, and 64 is the size of the buffer, so the read
            // cannot overrun it.
            if (size < 16 || size > 64)
                return core::fail(damaged("fmt 块长度无效"));
            std::array<unsigned char, 64> fmt_bytes{};
            if (!in.read(reinterpret_cast<char*>(fmt_bytes.data()), size))
                return core::fail(damaged("fmt 块不完整"));
            // An odd-sized chunk is followed by a pad byte before the next chunk header.
            if (size & 1u)
                in.ignore(1);
            uint16_t tag = u16(fmt_bytes.data());
            h.format.channels = u16(fmt_bytes.data() + 2);
            h.format.sample_rate = u32(fmt_bytes.data() + 4);
            const uint16_t block_align = u16(fmt_bytes.data() + 12);
            h.format.bits_per_sample = u16(fmt_bytes.data() + 14);
            if (tag == FORMAT_EXTENSIBLE) {
                // The sub-format GUID takes bytes 24 to 39, so a shorter chunk cannot hold all of
                // it.
                if (size < 40)
                    return core::fail(damaged("扩展 fmt 块不完整"));
                tag = u16(fmt_bytes.data() + 24);  // the sub-format GUID starts with the tag
            }
            if (tag == FORMAT_PCM)
                h.format.sample_format = SampleFormat::Int;
            else if (tag == FORMAT_FLOAT)
                h.format.sample_format = SampleFormat::Float;
            else
                return core::fail(damaged(fmt::format("不支持的编码 {}", tag)));
            if (h.format.channels == 0)
                return core::fail(damaged("声道数为 0"));
            if (h.format.sample_rate == 0)
                return core::fail(damaged("采样率为 0"));
            if (h.format.sample_rate > MAX_SAMPLE_RATE)
                return core::fail(damaged(
                    fmt::format("采样率 {} Hz 超过 {} Hz", h.format.sample_rate, MAX_SAMPLE_RATE)));
            // Rounds up to whole bytes: 24 bits take 3, so a stereo frame must have a block
            // alignment of 6. Zero bits give zero bytes and are refused, which lets later code
            // divide by the sample width.
            const unsigned bytes = (h.format.bits_per_sample + 7u) / 8u;
            if (bytes == 0 || block_align != bytes * h.format.channels)
                return core::fail(damaged("块对齐与采样位数不符"));
            have_format = true;
        } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
            if (!have_format)
                return core::fail(damaged("data 块出现在 fmt 块之前"));
            // pos is already past the chunk header, so this is the first sample's offset, and the
            // stream stands there too.
            h.data_offset = pos;
            h.data_size = size;
            return h;
        } else {
            // Checked before seeking, because a seek beyond the end of a file can succeed and
            // would not reveal the truncation.
            if (pos + padded > file_size)
                return core::fail(damaged(have_format ? "缺少 data 块" : "缺少 fmt 块"));
            in.seekg(std::streamoff(padded), std::ios::cur);
        }
        pos += padded;
        // Catches a format chunk whose pad byte is missing at the end of the file, since ignore
        // does not report that here.
        if (pos > file_size)
            return core::fail(damaged(have_format ? "缺少 data 块" : "缺少 fmt 块"));
    }
}

unsigned sample_bytes(const Format& f) {
    return (f.bits_per_sample + 7u) / 8u;
}

}  // namespace

core::Result<Reader> Reader::open(const fs::path& path, uint64_t max_file_bytes) {
    std::error_code ec;
    const uint64_t file_size = fs::file_size(path, ec);
    if (ec)
        return core::fail(unreadable(ec.message()));
    // The limit applies to the whole file, headers included, and is tested before the file is
    // opened.
    if (file_size > max_file_bytes)
        return core::fail(unreadable(fmt::format("文件超过 {} MiB 的上限", max_file_bytes >> 20),
                                     core::ErrorKind::TooLarge));
    Reader reader;
    reader.in_.open(path, std::ios::binary);
    if (!reader.in_)
        return core::fail(unreadable(std::generic_category().message(errno)));

    auto header = read_header(reader.in_, file_size);
    if (!header)
        return core::failed(header);
    reader.format_ = header->format;
    const unsigned width = sample_bytes(reader.format_);
    // Counts single samples over all channels, not frames: 1000 data bytes at 16 bits give 500.
    reader.claimed_ = header->data_size / width;
    // A short file would otherwise make a few bytes ask for gigabytes. Reading still stops
    // with an error where the data really ends.
    const uint64_t held = file_size > header->data_offset ? file_size - header->data_offset : 0;
    // With data starting at byte 44 of a 144-byte file, 100 bytes are held, so at 16 bits present_
    // is at most 50 whatever the header claims.
    reader.present_ = std::min(reader.claimed_, held / width);
    return reader;
}

// Kept apart from open, so a file with an unsupported depth, such as 8-bit PCM, still opens and
// its format can be reported.
core::Status Reader::decodable() const {
    const unsigned bits = format_.bits_per_sample;
    const bool supported = format_.sample_format == SampleFormat::Float
                               ? bits == 32
                               : (bits == 16 || bits == 24 || bits == 32);
    if (!supported)
        return core::fail(
            core::Error(fmt::format("{} {}bit", sample_format_text(format_.sample_format), bits))
                .context("不支持的 WAV 格式"));
    return {};
}

core::Result<std::vector<float>> Reader::read_mono() {
    if (auto ok = decodable(); !ok)
        return core::failed(ok);
    const Format& f = format_;
    const unsigned width = sample_bytes(f);
    const uint16_t channels = f.channels;
    std::vector<float> out;
    out.reserve(static_cast<size_t>(frames()));

    // These live outside the block loop, so a frame split between two blocks is still averaged as
    // one. Stereo samples 0.5 and -0.25 give 0.125.
    double group_sum = 0;
    unsigned in_group = 0;
    auto take = [&](float sample) {
        if (channels == 1) {
            out.push_back(sample);
            return;
        }
        group_sum += sample;
        if (++in_group == channels) {
            out.push_back(static_cast<float>(group_sum / channels));
            group_sum = 0;
            in_group = 0;
        }
    };

    std::vector<unsigned char> block(size_t{1} << 20);
    // Starts from the claimed amount, not the amount present, so a truncated file ends in an error
    // instead of passing as a shorter recording.
    uint64_t left = claimed_ * width;
    uint64_t read_samples = 0;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        in_.read(reinterpret_cast<char*>(block.data()), std::streamsize(want));
        const size_t got = static_cast<size_t>(in_.gcount());
        const size_t whole = got - got % width;
        for (size_t i = 0; i < whole; i += width) {
            const unsigned char* p = block.data() + i;
            float s = 0;
            if (f.sample_format == SampleFormat::Float) {
                // Copies the bit pattern into the float without breaking aliasing rules. The value
                // is not clamped, so samples beyond 1.0 pass through.
                const uint32_t raw = u32(p);
                std::memcpy(&s, &raw, sizeof s);
            } else if (width == 2) {
                // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
                s = static_cast<float>(int16_t(u16(p))) / 32768.0f;
            } else if (width == 3) {
                // Places the three bytes at the top of the word so that the shift back down
                // extends the sign: FF FF FF becomes 0xFFFFFF00 and then -1.
                const int32_t v = int32_t((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) |
                                          (uint32_t(p[2]) << 24)) >>
                                  8;
                s = static_cast<float>(v) / 8388608.0f;
            } else {
                // Divides as double because a float cannot hold every 32-bit integer exactly;
                // rounding is left to the final conversion.
                s = static_cast<float>(static_cast<double>(int32_t(u32(p))) / 2147483648.0);
            }
            take(s);
        }
        read_samples += whole / width;
        if (got < want)
            return core::fail(core::Error(fmt::format("数据在第 {} 个采样处中断", read_samples))
                                  .context("读取 WAV 采样失败")
                                  .kind(core::ErrorKind::Damaged));
        left -= want;
    }
    // An incomplete last frame is still divided by the full channel count, so a lone 0.5 in a
    // stereo file yields 0.25.
    if (in_group > 0)
        out.push_back(static_cast<float>(group_sum / channels));
    return out;
}

core::Result<MonoAudio> read_mono(const fs::path& path, Limits limits) {
    auto reader = Reader::open(path, limits.file_bytes);
    if (!reader)
        return core::failed(reader);
    if (auto ok = reader->decodable(); !ok)
        return core::failed(ok);
    const Format f = reader->format();
    // What the file holds decides the length, and so what the run costs: checked before a
    // sample is read.
    const uint64_t frames = reader->frames();
    // The product is 64-bit: 90000 seconds at 48000 Hz is 4320000000 frames, more than 32 bits can
    // hold. Audio exactly at the limit is accepted.
    if (frames > uint64_t{limits.audio_seconds} * f.sample_rate)
        return core::fail(unreadable(
            fmt::format("音频长 {:.1f} 秒，超过 {} 秒的上限",
                        static_cast<double>(frames) / f.sample_rate, limits.audio_seconds),
            core::ErrorKind::TooLarge));
    auto samples = reader->read_mono();
    if (!samples)
        return core::failed(samples);
    return MonoAudio{std::move(*samples), f};
}

}  // namespace sonvik::wav

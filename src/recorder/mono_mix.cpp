/*
 * Decodes raw capture bytes into floats, then averages the channels of each frame: to_mono has
 * to_float pick the sample type, and convert does the decoding. No state is kept between calls. A
 * format accepted by is_supported_format needs a case in to_float too, or its buffers come out
 * empty.
 */
#include "recorder/mono_mix.h"

#include <cstring>

namespace sonvik::recorder {

namespace {

// Unsigned samples are centred on `offset` (128 for 8 bits); signed ones on 0.
template <typename T>
std::vector<float> convert(std::span<const std::byte> data, float scale, float offset = 0.0f) {
    // The division drops bytes that do not fill a whole sample: 7 bytes of I16 give 3 samples.
    std::vector<float> out(data.size() / sizeof(T));
    for (size_t i = 0; i < out.size(); ++i) {
        T x;
        // Copied bytewise, since the buffer need not be aligned for T.
        std::memcpy(&x, data.data() + i * sizeof(T), sizeof(T));
        out[i] = (static_cast<float>(x) - offset) / scale;
    }
    return out;
}

std::vector<float> to_float(std::span<const std::byte> data, platform::SampleFormat format) {
    using platform::SampleFormat;
    switch (format) {
        case SampleFormat::I8:
            return convert<int8_t>(data, 128.0f);
        case SampleFormat::U8:
            return convert<uint8_t>(data, 128.0f, 128.0f);
        case SampleFormat::I16:
            return convert<int16_t>(data, 32768.0f);
        case SampleFormat::I32:
            // A float holds 24 significant bits, so 2147483647 rounds up to 2147483648 and gives
            // exactly 1.0.
            return convert<int32_t>(data, 2147483648.0f);
        case SampleFormat::F32:
            return convert<float>(data, 1.0f);
        default:
            return {};
    }
}

}  // namespace

bool is_supported_format(platform::SampleFormat format) {
    using platform::SampleFormat;
    return format == SampleFormat::I8 || format == SampleFormat::U8 ||
           format == SampleFormat::I16 || format == SampleFormat::I32 ||
           format == SampleFormat::F32;
}

std::vector<float> to_mono(std::span<const std::byte> data, platform::SampleFormat format,
                           uint16_t channels) {
    if (channels == 0)
        return {};
    std::vector<float> samples = to_float(data, format);
    if (channels == 1)
        return samples;
    const float divisor = static_cast<float>(channels);
    std::vector<float> mono;
    // Rounded up to leave room for a partial last frame: 5 stereo samples give (5 + 1) / 2 = 3.
    mono.reserve((samples.size() + channels - 1) / channels);
    for (size_t first = 0; first < samples.size(); first += channels) {
        float sum = 0.0f;
        for (size_t i = first; i < samples.size() && i < first + channels; ++i)
            sum += samples[i];
        mono.push_back(sum / divisor);
    }
    return mono;
}

}  // namespace sonvik::recorder

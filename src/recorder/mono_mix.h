#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/audio_host.h"

namespace sonvik::recorder {

// True for the formats the recorder can capture: signed 8, 16, 32-bit, unsigned 8-bit and
// 32-bit float.
bool is_supported_format(platform::SampleFormat format);

// Converts one buffer of interleaved samples (native byte order) to mono floats: integers are
// scaled by 2^(bits-1) (unsigned 8-bit first centred on 128), floats kept; each frame of `channels`
// samples becomes their mean. A trailing group shorter than a frame is still divided by the full
// channel count. Unsupported formats and a channel count of 0 give nothing.
std::vector<float> to_mono(std::span<const std::byte> data, platform::SampleFormat format,
                           uint16_t channels);

}  // namespace sonvik::recorder

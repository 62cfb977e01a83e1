#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonvik::recorder {

// The last two seconds of mono audio, for the voice bar's waveform.
class RingBuffer {
public:
    // An empty ring (length 0): what a recorder holds before its first start.
    RingBuffer() = default;
    // Room for two seconds at `sample_rate`, all silent.
    explicit RingBuffer(uint32_t sample_rate);

    // Appends in order; the oldest samples give way. Does nothing on an empty ring.
    void write(std::span<const float> samples);

    // n loudness values (RMS), oldest on the left. The buckets split the two-second window
    // evenly, so while the ring is still filling only the rightmost ones carry sound.
    std::vector<float> amplitudes(uint32_t n) const;

    size_t capacity() const { return buffer_.size(); }
    uint64_t write_pos() const { return write_pos_; }

private:
    std::vector<float> buffer_;
    uint64_t write_pos_ = 0;  // samples ever written, saturating
};

}  // namespace sonvik::recorder

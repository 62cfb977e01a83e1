/*
 * Keeps recent audio in a circular buffer addressed by a running sample count, which also tells
 * the reader how much is filled. Nothing here locks, so callers must keep writes and reads from
 * overlapping.
 */
#include "recorder/ring_buffer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonvik::recorder {

RingBuffer::RingBuffer(uint32_t sample_rate)
    : buffer_(static_cast<size_t>(static_cast<float>(sample_rate) * 2.0f), 0.0f) {}

void RingBuffer::write(std::span<const float> samples) {
    const uint64_t length = buffer_.size();
    if (length == 0)
        return;
    for (float sample : samples) {
        buffer_[write_pos_ % length] = sample;
        // Wrapping to 0 would make a full ring look empty to amplitudes().
        if (write_pos_ != std::numeric_limits<uint64_t>::max())
            ++write_pos_;
    }
}

std::vector<float> RingBuffer::amplitudes(uint32_t n) const {
    if (n == 0)
        return {};
    std::vector<float> values(n, 0.0f);
    const uint64_t length = buffer_.size();
    if (length == 0 || write_pos_ == 0)
        return values;

    const uint64_t valid = std::min<uint64_t>(write_pos_, length);
    // The oldest sample's slot: 0 until the ring has wrapped, then the next to be overwritten
    // (length 8, write_pos_ 11 gives 3).
    const uint64_t start = (write_pos_ - valid) % length;
    std::vector<float> sums(n, 0.0f);
    std::vector<uint64_t> counts(n, 0);
    for (uint64_t k = 0; k < valid; ++k) {
        // (length - valid + k) < length, and n * length stays far below 2^64 for any rate.
        const uint64_t bucket = std::min<uint64_t>(n * (length - valid + k) / length, n - 1);
        const float sample = buffer_[(start + k) % length];
        sums[bucket] += sample * sample;
        counts[bucket] += 1;
    }
    // Buckets without samples, as when n exceeds the length, stay 0 instead of dividing by zero.
    for (uint32_t i = 0; i < n; ++i)
        if (counts[i] != 0)
            values[i] = std::sqrt(sums[i] / static_cast<float>(counts[i]));
    return values;
}

}  // namespace sonvik::recorder

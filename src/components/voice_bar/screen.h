#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace sonvik::components::voice_bar::screen {

// The waveform meter's state, kept across frames: floats stored as their bit patterns.
inline std::atomic<uint32_t> PEAK_ENVELOPE_BITS{0};
inline std::atomic<uint32_t> SMOOTH_GAIN_BITS{std::bit_cast<uint32_t>(1.0f)};
inline std::atomic<uint32_t> NOISE_FLOOR_BITS{0};
inline std::atomic<uint32_t> CALIBRATION_REMAINING{20};

// A new recording starts the meter afresh.
inline void reset_meter() {
    PEAK_ENVELOPE_BITS = std::bit_cast<uint32_t>(0.0f);
    SMOOTH_GAIN_BITS = std::bit_cast<uint32_t>(1.0f);
    NOISE_FLOOR_BITS = std::bit_cast<uint32_t>(0.0f);
    CALIBRATION_REMAINING = 20;
}

}  // namespace sonvik::components::voice_bar::screen

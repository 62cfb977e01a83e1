#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

class QPainter;
class QRectF;

namespace sonvik::components::voice_bar::screen {

// The waveform meter's state, kept across frames: floats stored as their bit patterns.
inline std::atomic<uint32_t> PEAK_ENVELOPE_BITS{0};
inline std::atomic<uint32_t> SMOOTH_GAIN_BITS{std::bit_cast<uint32_t>(1.0f)};
inline std::atomic<uint32_t> NOISE_FLOOR_BITS{0};
inline std::atomic<uint32_t> CALIBRATION_REMAINING{0};

// A new recording starts the meter afresh: the first 20 frames measure the room.
inline void reset_meter() {
    PEAK_ENVELOPE_BITS.store(std::bit_cast<uint32_t>(0.0f), std::memory_order_relaxed);
    SMOOTH_GAIN_BITS.store(std::bit_cast<uint32_t>(1.0f), std::memory_order_relaxed);
    NOISE_FLOOR_BITS.store(std::bit_cast<uint32_t>(0.0f), std::memory_order_relaxed);
    CALIBRATION_REMAINING.store(20, std::memory_order_relaxed);
}

inline constexpr uint32_t COLUMNS = 32;

// One frame of the screen: the gained level of each column, oldest first, or none while the
// recording is transcribed (the processing pattern shows then).
struct WaveformData {
    std::optional<std::vector<float>> levels;
};

// Reads the recorder's recent levels and runs the meter over them, once per drawn frame.
WaveformData waveform_prepaint();
// Draws one frame into `bounds`; `t` is the wall clock in seconds since the Unix epoch.
void waveform_paint(QPainter& painter, const QRectF& bounds, const WaveformData& data, double t);

// The meter's step for one frame: envelope, calibration of the noise floor, and the gain that
// lifts quiet speech above that floor, applied to `levels`.
std::vector<float> meter_frame(std::vector<float> levels);

// Dot rows that fit a screen `height` pixels high.
int row_count(double height);
// A level's place on the meter's scale: 0.08 at -36 dB and below, 1 at -16 dB and above.
float display_level(float level);
// Which rows of a column are lit for display level `level` out of `rows`.
struct LitRows {
    int first = 0;
    int count = 0;
};
LitRows lit_rows(float level, int rows);
// SplitMix64's output for index `k`: a fixed pseudo-random value per dot.
uint64_t dot_hash(uint64_t k);
// Brightness of dot (column, row) in the processing pattern at time `t` (seconds).
float processing_dot_value(uint32_t column, uint32_t row, double t);
// How opaque a dot of value `v` is drawn: never fully dark.
float dot_opacity(float v);

}  // namespace sonvik::components::voice_bar::screen

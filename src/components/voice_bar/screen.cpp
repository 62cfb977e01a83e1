/*
 * Produces the dot-matrix screen: it reads recent levels from the recorder, lifts quiet speech
 * with a smoothed gain and draws each level as a centred column of dots. While transcribing there
 * are no levels, and a pattern computed from the time is drawn instead. The meter's envelope,
 * noise floor, gain and calibration count live in shared atomics, and each metered frame moves
 * them one step. How fast the meter reacts therefore depends on how often frames are prepared.
 */
#include "components/voice_bar/screen.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QColor>
#include <QPainter>
#include <QRectF>

#include "core/process_state.h"
#include "recorder/global.h"
#include "voice_bar_event/voice_bar_event.h"

namespace sonvik::components::voice_bar::screen {

namespace {

// Equal to -100 dB. It is the limit below which a peak counts as silence, and it keeps the
// logarithm in display_level finite.
constexpr float SILENCE = 0.00001f;
// -26 dB: the envelope quiet speech is lifted to.
constexpr float TARGET_LEVEL = 0.05011873f;
constexpr float MAX_GAIN = 50;

// As at the start: a meter that no recording has begun, so nothing to calibrate yet.
const bool RESETS = core::register_reset([] {
    reset_meter();
    // Cleared after reset_meter, so the count ends at zero whatever that call leaves in it.
    CALIBRATION_REMAINING.store(0, std::memory_order_relaxed);
});

// The meter's floats are stored as their bit patterns in 32-bit atomics; this and store are the
// two conversions.
float load(const std::atomic<uint32_t>& bits) {
    return std::bit_cast<float>(bits.load(std::memory_order_relaxed));
}
void store(std::atomic<uint32_t>& bits, float value) {
    bits.store(std::bit_cast<uint32_t>(value), std::memory_order_relaxed);
}

float smoothstep(float x) {
    x = std::clamp(x, 0.0f, 1.0f);
    return x * x * (3 - 2 * x);
}

// Without a recorder the columns get zeros, not an empty result, so the screen shows its lowest
// line.
std::vector<float> recent_levels() {
    auto global = recorder::GlobalRecorder.get();
    if (!global)
        return std::vector<float>(COLUMNS, 0.0f);
    return global->with([](std::unique_ptr<recorder::Recorder>& recorder) {
        return recorder ? recorder->get_recent_amplitudes(COLUMNS)
                        : std::vector<float>(COLUMNS, 0.0f);
    });
}

}  // namespace

std::vector<float> meter_frame(std::vector<float> levels) {
    float peak = 0;
    for (float v : levels)
        if (v > peak)  // NaN never compares greater
            peak = v;

    float envelope = load(PEAK_ENVELOPE_BITS);
    // Rises fast and falls slowly: from 0, a peak of 0.1 gives 0.035 at once, while from 0.1 a
    // silent frame only lowers it to 0.0985.
    envelope += (peak - envelope) * (peak > envelope ? 0.35f : 0.015f);
    store(PEAK_ENVELOPE_BITS, envelope);

    float target = 1;
    // While calibrating, the target gain stays 1 and the frames teach the noise floor. Silent
    // frames use up the count too, but leave the floor alone.
    if (uint32_t left = CALIBRATION_REMAINING.load(std::memory_order_relaxed); left != 0) {
        if (peak > SILENCE) {
            float floor = load(NOISE_FLOOR_BITS);
            // The first audible peak becomes the floor as it is; later ones are blended in, so
            // floor 0.01 and peak 0.02 give 0.013.
            store(NOISE_FLOOR_BITS, floor < SILENCE ? peak : 0.3f * peak + 0.7f * floor);
        }
        CALIBRATION_REMAINING.store(left - 1, std::memory_order_relaxed);
    } else {
        // Sound must exceed the noise floor by 1.8 times before it is lifted, or background noise
        // would fill the screen. The lower bound also keeps the division below away from zero.
        float threshold = std::max(1.8f * load(NOISE_FLOOR_BITS), SILENCE);
        if (envelope < TARGET_LEVEL && envelope > threshold)
            target = std::min(TARGET_LEVEL / envelope, MAX_GAIN);
    }

    float gain = load(SMOOTH_GAIN_BITS);
    // The gain drops faster than it grows, so a sudden loud sound isn't overdrawn for long: from 1
    // towards 2.5 the first step gives 1.15, from 2.5 back towards 1 it gives 2.125.
    gain += (target - gain) * (target > gain ? 0.1f : 0.25f);
    store(SMOOTH_GAIN_BITS, gain);

    if (gain > 1.01f)
        for (float& v : levels)
            v *= gain;
    return levels;
}

WaveformData waveform_prepaint() {
    // Returning no levels tells waveform_paint to draw the processing pattern. The meter stands
    // still meanwhile.
    if (voice_bar_event::VOICE_BAR_MODE.load(std::memory_order_acquire) == 1)
        return {};
    return {meter_frame(recent_levels())};
}

int row_count(double height) {
    // A height of 24 gives (24 - 12) / 1.5 = 8 rows; very small heights still get one.
    double rows = std::max(0.0, std::trunc((height - 12) / 1.5));
    return std::max(1, static_cast<int>(rows));
}

// Two smooth ramps meet at -26 dB with the value 0.6, the level quiet speech is lifted to. Halfway
// up each, -31 dB gives 0.34 and -21 dB gives 0.8.
float display_level(float level) {
    float db = 20 * std::log10(std::max(level, SILENCE));
    if (db <= -36)
        return 0.08f;
    if (db >= -16)
        return 1.0f;
    if (db <= -26)
        return 0.08f + (0.6f - 0.08f) * smoothstep((db + 36) / 10);
    return 0.6f + (1.0f - 0.6f) * smoothstep((db + 26) / 10);
}

LitRows lit_rows(float level, int rows) {
    // With 8 rows, 0.6 lights 4 rows from row 2, and 0.08 rounds down to 0 but still lights one,
    // row 3.
    int count = std::max(1, static_cast<int>(level * static_cast<float>(rows)));
    return {count > rows ? 0 : (rows - count) / 2, count};
}

// Scrambles a dot's key into a repeatable number, so dots need no stored random state. Overflow
// simply wraps, as the type is unsigned.
uint64_t dot_hash(uint64_t k) {
    uint64_t z = k * 0x9E3779B97F4A7C15ull;
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z;
}

float processing_dot_value(uint32_t column, uint32_t row, double t) {
    uint64_t key = column + 65536ull * row;
    double u1 = static_cast<double>(dot_hash(key) % 10000) / 10000.0;
    // The extra high bit gives the same dot a second number, so its speed doesn't follow from its
    // phase.
    double u2 = static_cast<double>(dot_hash(key | (1ull << 32)) % 10000) / 10000.0;
    double phase = u1 * 2 * std::numbers::pi;
    // Between 3 and 7 radians per second, so neighbouring dots drift apart.
    double speed = (u2 * 0.8 + 0.6) * 5;
    double s = std::sin(phase + t * speed);
    if (s <= 0.45)
        return 0.3f;
    // Maps the top of the sine wave, 0.45 to 1, onto 0.3 to 1, continuing from the resting value
    // without a jump.
    return 0.3f + 0.7f * static_cast<float>((s - 0.45) / 0.55);
}

float dot_opacity(float v) {
    // Unlit dots keep an opacity of 0.12, so the grid stays visible.
    return std::min(std::max(v, 0.12f), 1.0f);
}

void waveform_paint(QPainter& painter, const QRectF& bounds, const WaveformData& data, double t) {
    const int rows = row_count(bounds.height());
    // 63 is the width of 32 one-unit dots placed two units apart; the rest of the width is split
    // evenly.
    const double x0 = bounds.x() + (bounds.width() - 63) * 0.5;
    const double cy = bounds.y() + bounds.height() * 0.5;
    const double half = (rows - 1) * 0.5;
    for (uint32_t c = 0; c < COLUMNS; ++c) {
        // A column that has no level keeps a count of 0 and lights nothing.
        LitRows lit{0, 0};
        if (data.levels && c < data.levels->size())
            lit = lit_rows(display_level((*data.levels)[c]), rows);
        for (int r = 0; r < rows; ++r) {
            float v = 0;
            if (!data.levels)
                v = processing_dot_value(c, static_cast<uint32_t>(r), t);
            else if (r >= lit.first && r < lit.first + lit.count)
                v = 1;
            QColor white(255, 255, 255);
            white.setAlphaF(dot_opacity(v));
            painter.fillRect(QRectF(x0 + 2.0 * c, cy + (r - half) * 1.5 - 0.5, 1, 1), white);
        }
    }
}

}  // namespace sonvik::components::voice_bar::screen

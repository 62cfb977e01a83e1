/*
 * Checks the level meter behind the voice bar's small screen and the dots drawn from it. The meter
 * keeps its floor, envelope, gain and calibration count in global atomics, so a meter test first
 * resets or presets them, then feeds frames and compares both the returned samples and the stored
 * values. The order of frames matters, since a frame can move that state on for the next. The dot
 * tests follow a level to its display height and then to its lit rows, and finally count bright
 * pixels in an image painted off screen.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <QImage>
#include <QPainter>

#include "components/voice_bar/screen.h"
#include "voice_bar_event/voice_bar_event.h"

using namespace sonvik::components::voice_bar::screen;
using sonvik::voice_bar_event::VOICE_BAR_MODE;

namespace {

// The meter stores floats as raw bits in integer atomics. The cast changes no bit, so a value that
// was not touched can be compared exactly.
float get(const std::atomic<uint32_t>& bits) {
    return std::bit_cast<float>(bits.load());
}
void set(std::atomic<uint32_t>& bits, float v) {
    bits.store(std::bit_cast<uint32_t>(v));
}

// The meter after calibration with a measured room.
void calibrated(float floor, float envelope, float gain) {
    set(NOISE_FLOOR_BITS, floor);
    set(PEAK_ENVELOPE_BITS, envelope);
    set(SMOOTH_GAIN_BITS, gain);
    // With no calibration frames left, meter_frame no longer changes the noise floor, so the
    // preset one holds for the whole test.
    CALIBRATION_REMAINING = 0;
}

// Pixels of an 84 x 24 screen drawn on black whose brightness is at least `min`.
int pixels_at_least(const WaveformData& data, int min, double t = 0) {
    QImage image(84, 24, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        // The painter lives in its own block so that it has finished with the image before the
        // pixels are read.
        QPainter p(&image);
        waveform_paint(p, QRectF(0, 0, 84, 24), data, t);
    }
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qGray(image.pixel(x, y)) >= min;
    return count;
}

}  // namespace

TEST(VoiceBarMeter, CalibrationMeasuresTheRoomWithTheGainHeldAtOne) {
    reset_meter();
    meter_frame(std::vector<float>(32, 0.0f));  // silence feeds no floor
    // The silent frame uses up one of the 20 calibration frames but leaves the floor unset.
    EXPECT_EQ(get(NOISE_FLOOR_BITS), 0.0f);
    EXPECT_EQ(CALIBRATION_REMAINING.load(), 19u);
    meter_frame({0.002f});
    EXPECT_FLOAT_EQ(get(NOISE_FLOOR_BITS), 0.002f) << "the first sound sets the floor";
    meter_frame({0.001f});
    // From the second sound on, the floor moves by 0.3 towards the new value: 0.3 x 0.001 + 0.7 x
    // 0.002 = 0.0017.
    EXPECT_FLOAT_EQ(get(NOISE_FLOOR_BITS), 0.3f * 0.001f + 0.7f * 0.002f);
    // Three of the 20 frames are used by now, so these 17 end the calibration exactly.
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(meter_frame({0.001f}), std::vector<float>{0.001f}) << "no gain while measuring";
    EXPECT_EQ(CALIBRATION_REMAINING.load(), 0u);
    EXPECT_EQ(get(SMOOTH_GAIN_BITS), 1.0f);
    float floor = get(NOISE_FLOOR_BITS);
    meter_frame({0.2f});
    EXPECT_EQ(get(NOISE_FLOOR_BITS), floor) << "after calibration the floor stays";
}

TEST(VoiceBarMeter, QuietSpeechIsLiftedSlowly) {
    calibrated(0.001f, 0.005f, 1.0f);
    std::vector<float> out = meter_frame({0.005f, 0.001f});
    // 0.05011873 is the amplitude at -26 dB, the level that speech is lifted to. The envelope
    // already equals the frame's peak and does not move, so the target is exact. One frame goes a
    // tenth of the way: 1 + 9.02 x 0.1 = 1.902.
    float target = 0.05011873f / 0.005f;  // 10.02
    float gain = 1 + (target - 1) * 0.1f;
    EXPECT_FLOAT_EQ(get(SMOOTH_GAIN_BITS), gain);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[0], 0.005f * gain);
    EXPECT_FLOAT_EQ(out[1], 0.001f * gain);
}

TEST(VoiceBarMeter, TargetGainCases) {
    struct Case {
        const char* what;
        float envelope;
        float gain_before;
        float gain_after;
    };
    const Case cases[] = {
        {"below the threshold: silence", 0.0005f, 1.0f, 1.0f},
        {"silence after speech falls by a quarter", 0.0005f, 5.0f, 4.0f},
        {"loud speech", 0.06f, 1.0f, 1.0f},
        {"right at -26 dB", 0.05011873f, 1.0f, 1.0f},
        {"gain capped at 50", 0.00095f, 49.0f, 49.0f + (50.0f - 49.0f) * 0.1f},
    };
    for (const Case& c : cases) {
        // The floor of 0.0005 puts the silence threshold at 0.0005 x 1.8 = 0.0009. An envelope of
        // 0.00095 is just above it and would want a gain of about 52.8, hence the cap. In silence
        // the gain closes a quarter of its distance to 1, so 5 becomes 4.
        calibrated(0.0005f, c.envelope, c.gain_before);
        std::vector<float> out = meter_frame({c.envelope});
        EXPECT_FLOAT_EQ(get(SMOOTH_GAIN_BITS), c.gain_after) << c.what;
        // A gain of 1.01 or less is not applied at all, and the samples come back unchanged.
        float applied = c.gain_after > 1.01f ? c.gain_after : 1.0f;
        EXPECT_FLOAT_EQ(out[0], c.envelope * applied) << c.what;
    }
    calibrated(0.001f, 0.0005f, 1.0f);
    meter_frame({0.0005f});
    EXPECT_EQ(get(SMOOTH_GAIN_BITS), 1.0f) << "0.0005 is under a floor of 0.001 times 1.8";
}

TEST(VoiceBarMeter, EnvelopeRisesFastAndFallsSlowly) {
    calibrated(0, 0, 1);
    meter_frame({std::numeric_limits<float>::quiet_NaN(), 0.2f});
    EXPECT_FLOAT_EQ(get(PEAK_ENVELOPE_BITS), 0.2f * 0.35f) << "NaN is skipped";
    set(PEAK_ENVELOPE_BITS, 0.1f);
    EXPECT_TRUE(meter_frame({}).empty());
    EXPECT_FLOAT_EQ(get(PEAK_ENVELOPE_BITS), 0.1f - 0.1f * 0.015f) << "empty: decays";
    set(PEAK_ENVELOPE_BITS, 0.1f);
    // The peak is the largest signed sample, not the largest magnitude, so a lone -1 counts as 0
    // and the envelope decays as it does for an empty frame.
    meter_frame({-1.0f});
    EXPECT_FLOAT_EQ(get(PEAK_ENVELOPE_BITS), 0.1f - 0.1f * 0.015f) << "peak starts at 0";
}

TEST(VoiceBarMeter, WhileTranscribingTheMeterStandsStill) {
    reset_meter();
    VOICE_BAR_MODE = 1;
    WaveformData frame = waveform_prepaint();
    // The mode is global, so it goes back before the next frame is taken and before other tests
    // run.
    VOICE_BAR_MODE = 0;
    EXPECT_FALSE(frame.levels);
    EXPECT_EQ(CALIBRATION_REMAINING.load(), 20u);
    frame = waveform_prepaint();  // no recorder in this process: a silent room
    ASSERT_TRUE(frame.levels);
    EXPECT_EQ(*frame.levels, std::vector<float>(32, 0.0f));
    EXPECT_EQ(CALIBRATION_REMAINING.load(), 19u);
}

TEST(VoiceBarDots, RowsAndLevels) {
    EXPECT_EQ(row_count(24), 8);
    EXPECT_EQ(row_count(13), 1);
    EXPECT_EQ(row_count(5), 1);
    // Lit rows are centred: first is (8 - count) / 2 rounded down, so one row starts at 3 and six
    // start at 1. Levels above 1 are drawn as 1, and a tiny level looks like silence.
    struct Case {
        float level;
        float display;
        LitRows rows;
    };
    const Case cases[] = {
        {0.0f, 0.08f, {3, 1}},
        {0.000001f, 0.08f, {3, 1}},
        {0.1f, 0.6f + 0.39999998f * 0.648f, {1, 6}},
        {1.0f, 1.0f, {0, 8}},
        {3.0f, 1.0f, {0, 8}},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(display_level(c.level), c.display, 1e-6) << c.level;
        LitRows rows = lit_rows(display_level(c.level), 8);
        EXPECT_EQ(rows.first, c.rows.first) << c.level;
        EXPECT_EQ(rows.count, c.rows.count) << c.level;
    }
    // A level of -31 dB is about 0.028. It should land midway between the resting height 0.08 and
    // 0.6, which is 0.34.
    EXPECT_NEAR(display_level(std::pow(10.0f, -31.0f / 20)), 0.08f + 0.52000004f * 0.5f, 1e-5)
        << "halfway up the lower curve";
    EXPECT_EQ(dot_opacity(0), 0.12f);
    EXPECT_EQ(dot_opacity(0.5f), 0.5f);
    EXPECT_EQ(dot_opacity(3), 1.0f);
}

TEST(VoiceBarDots, ProcessingPatternIsFixedPerDot) {
    EXPECT_EQ(dot_hash(0), 0u);
    EXPECT_EQ(dot_hash(1), 0xE220A8397B1DCDAFull) << "SplitMix64's first output from 0";
    EXPECT_EQ(processing_dot_value(0, 0, 0), 0.3f) << "dot (0, 0) starts at phase 0";
    // The last time is as large as a Unix time in seconds. A float steps by 128 at that size, so
    // the pattern would stop moving if the time were narrowed to one.
    for (double t : {0.0, 0.37, 12.5, 1.7e9})
        for (uint32_t c = 0; c < 32; ++c)
            for (uint32_t r = 0; r < 8; ++r) {
                float v = processing_dot_value(c, r, t);
                ASSERT_GE(v, 0.3f);
                ASSERT_LE(v, 1.0f);
            }
    EXPECT_EQ(processing_dot_value(5, 3, 42.0), processing_dot_value(5, 3, 42.0));
}

TEST(VoiceBarDots, PaintingDrawsEveryDotAndLightsTheBars) {
    EXPECT_EQ(pixels_at_least(WaveformData{std::vector<float>{1.0f}}, 200), 8)
        << "one full column; the 31 missing columns stay dim";
    // The lower limit counts the dim dots as well: 32 columns of 8 rows make 256, each giving one
    // pixel.
    EXPECT_EQ(pixels_at_least(WaveformData{std::vector<float>{1.0f}}, 20), 256);
    EXPECT_EQ(pixels_at_least(WaveformData{std::vector<float>(32, 0.0f)}, 200), 32)
        << "silence: one dot in the middle of each column";
    EXPECT_EQ(pixels_at_least(WaveformData{}, 70, 3.25), 256) << "processing: all glow";
}

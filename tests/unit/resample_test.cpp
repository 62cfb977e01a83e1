#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "recorder/resample.h"

using namespace sonvik;

namespace {

std::vector<float> tone(double hz, uint32_t rate, std::size_t n, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate));
    return out;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += double{x[i]} * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace

// Every call consumes one whole block (the last one padded, then a flush of silence) and
// after N input samples exactly ceil(N * 16000 / rate) outputs exist, so the length shows
// how many calls were made.
TEST(Resample, OutputLengthFollowsTheBlockCalls) {
    struct Case {
        uint32_t rate;
        std::size_t n;
        std::size_t calls;
    };
    for (Case c :
         {Case{48000, 48000, 48}, Case{48000, 0, 1}, Case{48000, 1, 2}, Case{48000, 1023, 2},
          Case{48000, 1024, 2}, Case{48000, 1025, 3}, Case{44100, 44100, 45},
          Case{16000, 16000, 17}, Case{8000, 8000, 9}, Case{44101, 3000, 4}}) {
        auto out = recorder::resample_to_16k(std::vector<float>(c.n, 0.25f), c.rate);
        ASSERT_TRUE(out) << out.error().chain();
        uint64_t consumed = c.calls * 1024;
        EXPECT_EQ(out->size(), (consumed * 16000 + c.rate - 1) / c.rate)
            << c.rate << " Hz, " << c.n << " samples";
    }
    // One second at 48 kHz: 46 blocks, a partial block of 896 and the flush.
    EXPECT_EQ(recorder::resample_to_16k(std::vector<float>(48000, 0.f), 48000)->size(), 16384u);
}

// A 1 kHz tone comes out at unit gain, in time with the input delayed by half the sinc
// length (128 input samples), at every kind of rate: evenly dividing, with a short and
// with a long phase cycle, and upsampling.
TEST(Resample, PassBandToneKeepsGainAndTiming) {
    for (uint32_t rate : {48000u, 96000u, 44100u, 44101u, 16000u, 8000u}) {
        auto in = tone(1000.0, rate, rate / 2);
        auto out = recorder::resample_to_16k(in, rate);
        ASSERT_TRUE(out) << out.error().chain();
        // Compare where the filter sees only the tone: after the start and before the end.
        std::size_t from = 400, to = in.size() * 16000 / rate - 400;
        double worst = 0.0;
        for (std::size_t k = from; k < to; ++k) {
            double t = static_cast<double>(k) / 16000.0 - 128.0 / rate;
            double expected = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * t);
            worst = std::max(worst, std::abs((*out)[k] - expected));
        }
        EXPECT_LT(worst, 1e-4) << rate << " Hz";
        EXPECT_NEAR(20.0 * std::log10(rms(*out, from, to) / (0.5 / std::sqrt(2.0))), 0.0, 0.01)
            << rate << " Hz";
    }
}

// What lies above the output's Nyquist frequency would fold back into the speech band.
TEST(Resample, TonesAboveEightKilohertzAreStopped) {
    for (uint32_t rate : {48000u, 44100u, 44101u}) {
        for (double hz : {9000.0, 10000.0, 12000.0, 16000.0, 20000.0}) {
            auto out = recorder::resample_to_16k(tone(hz, rate, rate / 4), rate);
            ASSERT_TRUE(out);
            std::size_t from = 400, to = out->size() - 800;
            double db = 20.0 * std::log10(rms(*out, from, to) / (0.5 / std::sqrt(2.0)));
            EXPECT_LT(db, -60.0) << rate << " Hz input, tone " << hz;
        }
    }
}

TEST(Resample, RawAtSixteenKilohertzIsHandedBackUnchanged) {
    auto in = tone(440.0, 16000, 5000);
    auto raw = recorder::resample_raw_to_16k(in, 16000);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, in);

    auto resampled = recorder::resample_to_16k(in, 16000);
    ASSERT_TRUE(resampled);
    EXPECT_GT(resampled->size(), in.size());
    // The filter's delay at 16 kHz is 128 samples.
    EXPECT_NEAR((*resampled)[128 + 1000], in[1000], 2e-3);

    auto other = recorder::resample_raw_to_16k(tone(440.0, 48000, 4800), 48000);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->size(), 2048u);
}

TEST(Resample, ZeroRateIsRefused) {
    auto out = recorder::resample_to_16k(std::vector<float>(10, 0.f), 0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().top(), "创建重采样器失败");
}

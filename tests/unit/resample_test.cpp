#include <cmath>
#include <cstdint>
#include <cstring>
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

namespace {

// Noise from integers alone, so that the input is the same on every machine.
std::vector<float> noise(uint32_t seed, std::size_t n) {
    std::vector<float> out(n);
    uint32_t state = seed;
    for (auto& sample : out) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / (1 << 23);
    }
    return out;
}

uint64_t fnv1a(const std::vector<float>& samples) {
    uint64_t hash = 14695981039346656037ull;
    for (float sample : samples) {
        uint32_t bits = 0;
        std::memcpy(&bits, &sample, sizeof bits);
        for (int k = 0; k < 4; ++k) {
            hash ^= (bits >> (8 * k)) & 0xFF;
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

}  // namespace

// Recordings resampled today must come out the same tomorrow, to the last bit: digests of the
// output as it was before the inner loops were rearranged, at every kind of rate (evenly
// dividing, short and long phase cycles, upsampling, a rate without a kernel per phase), with
// a partial last block and without input. The vector code adds with fused multiply-adds where
// the processor has them, so each has its own digest.
TEST(Resample, OutputIsTheSameBitForBit) {
    struct Case {
        uint32_t rate;
        std::size_t n;
        std::size_t size;
        uint64_t fused;  // x86-64-v3: AVX2 with FMA
        uint64_t plain;
    };
    const Case cases[] = {
        {48000, 144517, 48811, 0xc823abf8ae2965f5ull, 0x5a1a534297ba2810ull},
        {44100, 132817, 48670, 0xa70191e28fba654full, 0x37f7abfebce2ff81ull},
        {96000, 100000, 16896, 0x596f07b4fcafe92aull, 0xbd0b32fa672e84d5ull},
        {32000, 70001, 35840, 0x8d7752c3dca7d548ull, 0x33ddd2637efc8580ull},
        {22050, 50000, 37152, 0x7ca970d03060e09bull, 0xf117fa5161c537f8ull},
        {11025, 20000, 31208, 0x9a25e0f3c00b3e55ull, 0xab87671bccfbb8eeull},
        {8000, 9000, 20480, 0x95e04adfed7ea2f4ull, 0x18fa79ab026cd492ull},
        {16000, 20000, 21504, 0x3a04f730567f05caull, 0x8aac7219348460f8ull},
        {88200, 100000, 18391, 0x05bcdfc2a071d2aeull, 0xf59500b2d188ae73ull},
        {44101, 50000, 18576, 0x5e5e9edb497d7fcfull, 0x6e3d441de303faa2ull},
        {192000, 200000, 16811, 0x606e79a2338f34f2ull, 0x4c09d4ff1bf7cf0cull},
        {48000, 1000, 683, 0x5e527d5a49c9b5dcull, 0x684d8147a2e29f74ull},
        {44100, 0, 372, 0xd7154ed82a67b765ull, 0xd7154ed82a67b765ull},
    };
#if !defined(__OPTIMIZE__)
    // Unoptimised (the sanitizer build), GCC contracts no multiply-add into one.
    GTEST_SKIP() << "digests recorded for optimised builds";
    const bool fused = false;
#elif defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    const bool fused = __builtin_cpu_supports("x86-64-v3");
#else
    GTEST_SKIP() << "digests recorded for x86-64 builds of GCC only";
    const bool fused = false;
#endif
    for (const Case& c : cases) {
        auto out = recorder::resample_to_16k(noise(c.rate, c.n), c.rate);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->size(), c.size) << c.rate << " Hz, " << c.n << " samples";
        EXPECT_EQ(fnv1a(*out), fused ? c.fused : c.plain) << c.rate << " Hz, " << c.n << " samples";
    }
}

// Resamplers of one rate share their kernels but nothing else: fed block by block in turns,
// each yields what it would alone, also after a resampler of another rate came between.
TEST(Resample, ResamplersOfOneRateKeepTheirOwnState) {
    struct Stream {
        uint32_t rate;
        std::vector<float> in;
        std::vector<float> out;
    };
    Stream streams[] = {{44100, noise(1, 5000), {}},
                        {44100, noise(2, 5000), {}},
                        {48000, noise(1, 5000), {}},
                        {44100, noise(3, 5000), {}}};
    std::vector<recorder::SincResampler> resamplers;
    for (const Stream& s : streams) {
        auto r = recorder::SincResampler::create(s.rate);
        ASSERT_TRUE(r);
        resamplers.push_back(std::move(*r));
    }
    constexpr std::size_t block = recorder::SincResampler::BLOCK_SIZE;
    // Four whole blocks, a partial one and the flush, as a recording is fed.
    for (std::size_t at = 0; at < 5000 + block; at += block) {
        for (std::size_t i = 0; i < resamplers.size(); ++i) {
            Stream& s = streams[i];
            std::span<const float> part(s.in.data() + std::min(at, s.in.size()),
                                        std::min(block, s.in.size() - std::min(at, s.in.size())));
            auto done = part.size() == block ? resamplers[i].process(part, s.out)
                                             : resamplers[i].process_partial(part, s.out);
            ASSERT_TRUE(done);
        }
    }
    for (const Stream& s : streams)
        EXPECT_EQ(s.out, *recorder::resample_to_16k(s.in, s.rate)) << s.rate << " Hz";
}

// Our resampler against libsoxr's high-quality one on the same minute of 48 kHz audio.
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>
#include <soxr.h>

#include "recorder/resample.h"

namespace {

// A minute of something speech-like at `rate`: a few tones and a little noise.
std::vector<float> minute_of_audio(uint32_t rate) {
    // Widening `rate` to size_t makes the product 64-bit on common desktop targets; at 48000 it
    // gives 2,880,000 samples.
    std::vector<float> out(60 * std::size_t{rate});
    uint32_t noise = 12345;
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = static_cast<double>(i) / rate;
        // The unsigned arithmetic wraps modulo 2^32 and the seed is fixed, so both benchmarks and
        // every run get identical samples. The shift keeps 24 bits, which puts `n` from -0.01 up
        // to just under 0.01.
        noise = noise * 1664525u + 1013904223u;
        double n = (static_cast<double>(noise >> 8) / (1u << 24) - 0.5) * 0.02;
        // The amplitudes add up to about 0.61 at most, so nothing clips. The 11000 Hz tone lies
        // above the 8000 Hz that 16 kHz output can carry, so a resampler has to filter it out.
        out[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                    0.2 * std::sin(2 * std::numbers::pi * 1800 * t) +
                                    0.1 * std::sin(2 * std::numbers::pi * 11000 * t) + n);
    }
    return out;
}

void BM_Ours(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto in = minute_of_audio(rate);
    for (auto _ : state) {
        auto out = sonvik::recorder::resample_to_16k(in, rate);
        if (!out)
            state.SkipWithError(out.error().chain().c_str());
        benchmark::DoNotOptimize(out->data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_Soxr(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto in = minute_of_audio(rate);
    // Multiplying before dividing keeps the length exact: 2,880,000 * 16000 / 48000 is 960,000,
    // plus 1024 samples of slack.
    std::vector<float> out(in.size() * 16000 / rate + 1024);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // one thread, as ours
    for (auto _ : state) {
        std::size_t done_in = 0, done_out = 0;
        soxr_error_t error =
            soxr_oneshot(rate, 16000, 1, in.data(), in.size(), &done_in, out.data(), out.size(),
                         &done_out, &io, &quality, &runtime);
        if (error)
            state.SkipWithError(error);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

}  // namespace

// 48000 to 16000 is a plain 3:1 ratio, while 44100 reduces to 441:160, a harder case.
BENCHMARK(BM_Ours)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

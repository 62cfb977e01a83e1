#include "recorder/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>

namespace sonvik::recorder {

namespace {

constexpr double CUTOFF = 0.95;
// Up to this many distinct output phases get a ready-made kernel each (1 MiB of floats);
// every common device rate needs at most a few hundred.
constexpr uint32_t MAX_PHASE_KERNELS = 1024;
constexpr std::size_t HISTORY = SincResampler::TAPS - 1;

// The squared 4-term Blackman-Harris window over x in [0, 1].
double window_at(double x) {
    constexpr double tau = 2.0 * std::numbers::pi;
    double w = 0.35875 - 0.48829 * std::cos(tau * x) + 0.14128 * std::cos(2.0 * tau * x) -
               0.01168 * std::cos(3.0 * tau * x);
    return w * w;
}

constexpr std::size_t TABLE_POINTS = SincResampler::TAPS * SincResampler::OVERSAMPLING + 1;

// The window at sinc table point j.
double window_point(std::size_t j) {
    constexpr double span = static_cast<double>(TABLE_POINTS - 1);
    return window_at(static_cast<double>(j) / span);
}

// The window at every table point. It is the same at every rate and costs three cosines a
// point, most of the work of a whole table, so it is worked out once a process.
const std::vector<double>& window_table() {
    // Never destroyed: a worker that builds kernels ahead may still be reading it at exit.
    static const auto* const table = [] {
        auto* points = new std::vector<double>(TABLE_POINTS);
        for (std::size_t j = 0; j < TABLE_POINTS; ++j)
            (*points)[j] = window_point(j);
        return points;
    }();
    return *table;
}

// Sinc table point j: the windowed kernel at t = j / OVERSAMPLING - TAPS / 2 input samples,
// with `window` the window there. `fc` is the cutoff as a fraction of the input's Nyquist
// frequency; the kernel sums to about 1 so the pass band keeps unit gain.
double table_point(std::size_t j, double fc, double window) {
    double t = static_cast<double>(j) / SincResampler::OVERSAMPLING - SincResampler::TAPS / 2.0;
    double arg = std::numbers::pi * fc * t;
    double sinc = t == 0.0 ? 1.0 : std::sin(arg) / arg;
    return fc * sinc * window;
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define SONVIK_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define SONVIK_VECTOR_CLONES
#endif

using Lanes = float __attribute__((vector_size(32)));
constexpr std::size_t LANES = sizeof(Lanes) / sizeof(float);

// Vectors travel by reference: by value they would change the calling convention between
// the clones.
struct Load {
    const float* p;
};
inline Lanes& operator<<(Lanes& v, Load from) {
    std::memcpy(&v, from.p, sizeof v);
    return v;
}

inline float sum_lanes(const Lanes& v) {
    float s = 0.0f;
    for (std::size_t i = 0; i < LANES; ++i)
        s += v[i];
    return s;
}

// N outputs that share one kernel, so the kernel is loaded once for all of them; each output
// has a single accumulator chain. `x` points at the oldest input sample of the first output;
// output n starts at x + offsets[n].
template <std::size_t N>
SONVIK_VECTOR_CLONES void dot_shared(const float* kernel, const float* x,
                                     const std::size_t* offsets, float* result) {
    Lanes a[N]{}, k, v;
    for (std::size_t i = 0; i < SincResampler::TAPS; i += LANES) {
        k << Load{kernel + i};
#pragma GCC unroll 8
        for (std::size_t n = 0; n < N; ++n)
            a[n] += k * (v << Load{x + offsets[n] + i});
    }
#pragma GCC unroll 8
    for (std::size_t n = 0; n < N; ++n)
        result[n] = sum_lanes(a[n]);
}

SONVIK_VECTOR_CLONES
float dot(const float* kernel, const float* x) {
    Lanes a0{}, a1{}, k, v;
    for (std::size_t i = 0; i < SincResampler::TAPS; i += 2 * LANES) {
        a0 += (k << Load{kernel + i}) * (v << Load{x + i});
        a1 += (k << Load{kernel + i + LANES}) * (v << Load{x + i + LANES});
    }
    a0 += a1;
    return sum_lanes(a0);
}

// Outputs that share one kernel: output n reads from x + n * x_step and goes to
// result[n * result_step].
struct Run {
    const float* kernel;
    const float* x;
    std::size_t x_step;
    float* result;
    std::size_t result_step;
};

// N outputs of a run side by side, each with exactly dot()'s arithmetic (its two chains and
// its order of additions), so each comes out as dot() alone would make it. One output waits
// on its own two chains; several keep the multiply-adders busy and load the kernel once
// between them.
template <std::size_t N>
SONVIK_VECTOR_CLONES void dot_each(const Run& run) {
    const float* xs[N];
#pragma GCC unroll 8
    for (std::size_t n = 0; n < N; ++n)
        xs[n] = run.x + n * run.x_step;
    Lanes a0[N]{}, a1[N]{}, k0, k1, v;
    for (std::size_t i = 0; i < SincResampler::TAPS; i += 2 * LANES) {
        k0 << Load{run.kernel + i};
        k1 << Load{run.kernel + i + LANES};
#pragma GCC unroll 8
        for (std::size_t n = 0; n < N; ++n) {
            a0[n] += k0 * (v << Load{xs[n] + i});
            a1[n] += k1 * (v << Load{xs[n] + i + LANES});
        }
    }
#pragma GCC unroll 8
    for (std::size_t n = 0; n < N; ++n) {
        a0[n] += a1[n];
        run.result[n * run.result_step] = sum_lanes(a0[n]);
    }
}

// Makes `count` outputs of one kernel, up to four side by side.
void dot_run(Run run, std::size_t count) {
    for (; count >= 4; count -= 4) {
        dot_each<4>(run);
        run.x += 4 * run.x_step;
        run.result += 4 * run.result_step;
    }
    switch (count) {
        case 3:
            dot_each<3>(run);
            break;
        case 2:
            dot_each<2>(run);
            break;
        case 1:
            *run.result = dot(run.kernel, run.x);
            break;
    }
}

// Asks for a kernel ahead of its use: a block's kernels do not all stay in the first-level
// cache, and fetched one by one they stall every run.
void prefetch_kernel(const float* kernel) {
    constexpr std::size_t line = 64 / sizeof(float);
    for (std::size_t i = 0; i < SincResampler::TAPS; i += line)
        __builtin_prefetch(kernel + i);
}

// The filter kernels at cutoff `fc`: one for each of the `phases` output phases (`g` is the
// rate gcd) when `per_phase`, otherwise the table phases.
detail::KernelBank make_kernels(double fc, uint32_t g, uint32_t phases, bool per_phase) {
    constexpr std::size_t TAPS = SincResampler::TAPS;
    constexpr std::size_t OVERSAMPLING = SincResampler::OVERSAMPLING;
    constexpr std::size_t points = TABLE_POINTS;
    std::vector<double> table;
    // A handful of phases reads only a few table points: computing just those is far
    // cheaper than the whole table.
    bool direct = per_phase && phases * 2 * TAPS < points;
    if (!direct) {
        const std::vector<double>& window = window_table();
        table.resize(points);
        for (std::size_t j = 0; j < points; ++j)
            table[j] = table_point(j, fc, window[j]);
    }
    auto point = [&](std::size_t j) {
        return direct ? table_point(j, fc, window_point(j)) : table[j];
    };

    detail::KernelBank kernels;
    if (per_phase) {
        kernels.resize(std::size_t{phases} * TAPS);
        for (uint32_t p = 0; p < phases; ++p) {
            double q = static_cast<double>(p) * g * OVERSAMPLING / TARGET_RATE;
            auto j0 = static_cast<std::size_t>(q);
            double a = q - static_cast<double>(j0);
            float* kernel = &kernels[std::size_t{p} * TAPS];
            for (std::size_t m = 0; m < TAPS; ++m) {
                std::size_t j = m * OVERSAMPLING + j0;
                double v = point(j);
                if (a != 0.0)
                    v = (1.0 - a) * v + a * point(j + 1);
                kernel[TAPS - 1 - m] = static_cast<float>(v);
            }
        }
    } else {
        kernels.resize((OVERSAMPLING + 1) * TAPS);
        for (std::size_t p = 0; p <= OVERSAMPLING; ++p)
            for (std::size_t m = 0; m < TAPS; ++m)
                kernels[p * TAPS + TAPS - 1 - m] = static_cast<float>(table[m * OVERSAMPLING + p]);
    }
    return kernels;
}

// Every dictation makes a resampler, nearly always for the same device rate, and working out
// its kernels can take longer than resampling a short recording: the last rate's are kept.
// They are made once even when a recording's start and its stop both ask (the start builds
// them ahead on a worker that nobody joins, so nothing here is ever destroyed).
struct Kept {
    std::mutex mutex;
    uint32_t rate = 0;
    std::shared_ptr<const detail::KernelBank> kernels;
};

Kept& kept_instance() {
    static auto* const kept = new Kept;
    return *kept;
}

std::shared_ptr<const detail::KernelBank> kept_kernels(uint32_t input_rate, auto make) {
    Kept* kept = &kept_instance();
    std::lock_guard lock(kept->mutex);
    if (!kept->kernels || kept->rate != input_rate) {
        kept->kernels = std::make_shared<const detail::KernelBank>(make());
        kept->rate = input_rate;
    }
    return kept->kernels;
}

}  // namespace

core::Result<SincResampler> SincResampler::create(uint32_t input_rate) {
    if (input_rate == 0)
        return core::fail("invalid input sample rate 0");

    SincResampler r;
    r.input_rate_ = input_rate;
    double fc = CUTOFF * std::min(1.0, r.ratio());
    r.window_.assign(HISTORY + BLOCK_SIZE, 0.0f);

    // Output positions advance by input_rate / TARGET_RATE input samples, so their
    // fractional parts repeat with this period.
    uint32_t g = std::gcd(input_rate, TARGET_RATE);
    uint32_t phases = TARGET_RATE / g;
    r.phase_divisor_ = g;
    r.per_phase_ = phases <= MAX_PHASE_KERNELS;
    r.kernels_ =
        kept_kernels(input_rate, [&] { return make_kernels(fc, g, phases, r.per_phase_); });
    return r;
}

void SincResampler::prepare(uint32_t input_rate) {
    (void)create(input_rate);
}

core::Status SincResampler::process(std::span<const float> block, std::vector<float>& out) {
    if (block.size() != BLOCK_SIZE)
        return core::fail("expected a block of {} samples, got {}", BLOCK_SIZE, block.size());
    std::copy(block.begin(), block.end(), window_.begin() + HISTORY);
    run_block(out);
    return {};
}

core::Status SincResampler::process_partial(std::span<const float> block, std::vector<float>& out) {
    if (block.size() > BLOCK_SIZE)
        return core::fail("a partial block holds at most {} samples, got {}", BLOCK_SIZE,
                          block.size());
    auto tail = std::copy(block.begin(), block.end(), window_.begin() + HISTORY);
    std::fill(tail, window_.end(), 0.0f);
    run_block(out);
    return {};
}

void SincResampler::run_block(std::vector<float>& out) {
    // Output k reads the inputs up to floor(k / ratio), so it can be made as soon as that
    // sample has arrived.
    const uint64_t end = consumed_ + BLOCK_SIZE;
    const float* x = window_.data();
    auto advance_by = [this](uint64_t outputs) {
        next_remainder_ += outputs * input_rate_;
        next_index_ += next_remainder_ / TARGET_RATE;
        next_remainder_ %= TARGET_RATE;
    };
    // Window offset of the oldest input that the next output reads.
    auto offset = [this] { return static_cast<std::size_t>(next_index_ - consumed_); };

    const detail::KernelBank& kernels = *kernels_;
    if (per_phase_) {
        // Output k of this block reads up to next_index_ + floor((next_remainder_ + k *
        // rate) / TARGET_RATE), which must come before `end`.
        const uint64_t count =
            next_index_ < end
                ? ((end - next_index_) * TARGET_RATE - next_remainder_ + input_rate_ - 1) /
                      input_rate_
                : 0;
        const auto n = static_cast<std::size_t>(count);
        const std::size_t base = out.size();
        out.resize(base + n);
        float* result = out.data() + base;
        const std::size_t phases = kernels.size() / TAPS;
        // Outputs a whole phase cycle apart share a kernel, this many inputs apart.
        const std::size_t stride = input_rate_ / phase_divisor_;
        if (phases == 1) {
            // Rates that divide evenly (48 kHz and the like) use one kernel for every output.
            // Each whole four of the block's outputs takes the one-chain form and what the
            // fours leave takes dot(): the two round differently, so that split stays.
            const float* kernel = kernels.data();
            const float* first = x + offset();
            std::size_t offsets[8];
            for (std::size_t i = 0; i < 8; ++i)
                offsets[i] = i * stride;
            std::size_t k = 0;
            for (; k + 8 <= n; k += 8)
                dot_shared<8>(kernel, first + k * stride, offsets, result + k);
            if (k + 4 <= n) {
                dot_shared<4>(kernel, first + k * stride, offsets, result + k);
                k += 4;
            }
            for (; k < n; ++k)
                result[k] = dot(kernel, first + k * stride);
        } else {
            // Visiting the outputs that share a kernel one after another reads each kernel
            // once a block rather than once an output.
            // Stepping from one output to the next without dividing: the phase advances by
            // `turn` phases a step, and each wrap of the phase cycle is one more input.
            const std::size_t whole = input_rate_ / TARGET_RATE;
            const std::size_t turn = (input_rate_ % TARGET_RATE) / phase_divisor_;
            std::size_t phase = static_cast<std::size_t>(next_remainder_ / phase_divisor_);
            std::size_t at = offset();
            const std::size_t rounds = n / phases;
            const std::size_t longer = n % phases;  // runs that have one more output
            const std::size_t cycle = std::min(phases, n);
            for (std::size_t r = 0; r < cycle; ++r) {
                const Run run{&kernels[phase * TAPS], x + at, stride, result + r, phases};
                at += whole;
                phase += turn;
                if (phase >= phases) {
                    phase -= phases;
                    ++at;
                }
                prefetch_kernel(&kernels[phase * TAPS]);
                dot_run(run, rounds + (r < longer ? 1 : 0));
            }
        }
        advance_by(count);
    } else {
        constexpr double step = static_cast<double>(OVERSAMPLING) / TARGET_RATE;
        while (next_index_ < end) {
            double q = static_cast<double>(next_remainder_) * step;
            auto j0 = static_cast<std::size_t>(q);
            auto a = static_cast<float>(q - static_cast<double>(j0));
            const float* at = x + offset();
            float lo = dot(&kernels[j0 * TAPS], at);
            float hi = dot(&kernels[(j0 + 1) * TAPS], at);
            out.push_back((1.0f - a) * lo + a * hi);
            advance_by(1);
        }
    }

    std::copy(window_.end() - HISTORY, window_.end(), window_.begin());
    consumed_ = end;
}

core::Result<std::vector<float>> resample_to_16k(std::span<const float> samples,
                                                 uint32_t input_rate) {
    auto resampler = SincResampler::create(input_rate);
    if (!resampler)
        return core::failed(resampler, "创建重采样器失败");

    constexpr std::size_t block = SincResampler::BLOCK_SIZE;
    const std::size_t full = samples.size() / block;
    const std::size_t rest = samples.size() % block;
    // Reserving the exact total keeps the appends from reallocating.
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(resampled_length(samples.size(), input_rate)));

    for (std::size_t i = 0; i < full; ++i) {
        if (auto done = resampler->process(samples.subspan(i * block, block), out); !done)
            return core::failed(done, "重采样失败");
    }
    if (rest > 0) {
        if (auto done = resampler->process_partial(samples.subspan(full * block), out); !done)
            return core::failed(done, "重采样收尾失败");
    }
    if (auto done = resampler->process_partial({}, out); !done)
        return core::failed(done, "重采样 flush 失败");
    return out;
}

uint64_t resampled_length(uint64_t input_samples, uint32_t input_rate) {
    if (input_rate == 0)
        return 0;
    // Every call, the flush included, consumes one whole block.
    constexpr uint64_t block = SincResampler::BLOCK_SIZE;
    const uint64_t consumed =
        (input_samples / block + (input_samples % block > 0 ? 1 : 0) + 1) * block;
    return (consumed * TARGET_RATE + input_rate - 1) / input_rate;
}

core::Result<std::vector<float>> resample_raw_to_16k(std::vector<float> samples,
                                                     uint32_t input_rate) {
    if (input_rate == TARGET_RATE)
        return samples;
    return resample_to_16k(samples, input_rate);
}

}  // namespace sonvik::recorder

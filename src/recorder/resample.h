#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "core/error.h"

namespace sonvik::recorder {

// The rate the speech recogniser takes.
inline constexpr uint32_t TARGET_RATE = 16000;

// A band-limited windowed-sinc resampler from an integer rate to 16 kHz, for one channel,
// fed in fixed blocks of BLOCK_SIZE samples. Its parameters are fixed: 256 taps, a cutoff
// of 0.95 of the input's Nyquist frequency (times the ratio when downsampling), a squared
// Blackman-Harris window and 256 table points per input sample, linearly interpolated.
//
// Output sample k stands for the input signal at time k / ratio - TAPS / 2 (in input
// samples): the output starts with the filter's delay of half the sinc length, and after
// N input samples exactly ceil(N * ratio) output samples have been produced.
namespace detail {
// Storage on cache-line boundaries: a vector load of a kernel then never straddles two lines.
template <typename T>
struct LineAligned {
    using value_type = T;
    static constexpr std::align_val_t LINE{64};
    LineAligned() = default;
    template <typename U>
    LineAligned(const LineAligned<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), LINE)); }
    void deallocate(T* p, std::size_t n) { ::operator delete(p, n * sizeof(T), LINE); }
    bool operator==(const LineAligned&) const = default;
};
using KernelBank = std::vector<float, LineAligned<float>>;
}  // namespace detail

class SincResampler {
public:
    static constexpr std::size_t BLOCK_SIZE = 1024;
    static constexpr std::size_t TAPS = 256;
    static constexpr std::size_t OVERSAMPLING = 256;

    static core::Result<SincResampler> create(uint32_t input_rate);
    // Works out the kernels for `input_rate` ahead of the first resampler of that rate,
    // which then finds them ready. Safe on any thread.
    static void prepare(uint32_t input_rate);

    // Consumes exactly one whole block and appends what it yields to `out`.
    core::Status process(std::span<const float> block, std::vector<float>& out);
    // Consumes up to one block, padded with silence to a whole block; with no input this
    // is the flush that pushes the last samples out of the filter.
    core::Status process_partial(std::span<const float> block, std::vector<float>& out);

    double ratio() const { return static_cast<double>(TARGET_RATE) / input_rate_; }

private:
    SincResampler() = default;
    void run_block(std::vector<float>& out);

    uint32_t input_rate_ = 0;
    // Filter kernels, each TAPS long and stored oldest-sample first. With few distinct
    // output phases (every common rate) there is one kernel per phase, already
    // interpolated; otherwise these are the OVERSAMPLING + 1 table phases and each output
    // blends two of them. Resamplers of one rate share them.
    std::shared_ptr<const detail::KernelBank> kernels_;
    bool per_phase_ = false;
    uint32_t phase_divisor_ = 1;  // rate gcd: position remainder / divisor = phase id

    // The last TAPS - 1 input samples followed by the current block.
    std::vector<float> window_;
    uint64_t consumed_ = 0;        // input samples before the current block
    uint64_t next_index_ = 0;      // integer input position of the next output sample
    uint64_t next_remainder_ = 0;  // its fractional part, in 1/TARGET_RATE units
};

// The recording at 16 kHz; resamples even when `input_rate` already is 16000. The output
// is not trimmed: it carries the filter delay at the start and the flushed tail at the end.
core::Result<std::vector<float>> resample_to_16k(std::span<const float> samples,
                                                 uint32_t input_rate);

// How many samples resample_to_16k makes of `input_samples` at `input_rate`: whole blocks and
// the flush, so a few samples at a low rate make many.
uint64_t resampled_length(uint64_t input_samples, uint32_t input_rate);

// As resample_to_16k, but a recording already at 16 kHz is handed back untouched.
core::Result<std::vector<float>> resample_raw_to_16k(std::vector<float> samples,
                                                     uint32_t input_rate);

}  // namespace sonvik::recorder

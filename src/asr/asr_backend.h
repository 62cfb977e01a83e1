#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace sonvik::asr {

// One recognition. Silence gives the empty result: no text, tokens, timestamps or language.
struct AsrResult {
    std::string text;
    std::vector<std::string> tokens;
    // One per token, in seconds, as the recogniser reports them; empty when it reports none.
    std::vector<float> timestamps;
    // The detected language ("en", "zh", ...); none when nothing was detected.
    std::optional<std::string> language;
};

// A speech recogniser for 16 kHz mono audio.
class AsrBackend {
public:
    virtual ~AsrBackend() = default;
    // A 16 kHz WAV file of 16-bit samples.
    virtual core::Result<AsrResult> transcribe(const std::filesystem::path& wav_16k) = 0;
    // 16 kHz mono samples in [-1, 1]; the caller's samples are left as they are.
    virtual core::Result<AsrResult> transcribe_samples(const std::vector<float>& samples_16k) = 0;
};

}  // namespace sonvik::asr

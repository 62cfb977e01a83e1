#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace sonvik::asr {

struct AsrResult {
    std::string text;
    std::optional<std::string> language;
    std::vector<std::string> tokens;
    std::vector<float> timestamps;
};

// A speech recogniser for 16 kHz mono audio.
class AsrBackend {
public:
    virtual ~AsrBackend() = default;
    virtual core::Result<AsrResult> transcribe(const std::filesystem::path& wav_16k) = 0;
    virtual core::Result<AsrResult> transcribe_samples(const std::vector<float>& samples_16k) = 0;
};

}  // namespace sonvik::asr

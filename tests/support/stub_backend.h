#pragma once

#include <filesystem>
#include <vector>

#include "asr/asr_backend.h"

namespace sonvik::test {

// A speech backend that recognises nothing, for tests about who holds which backend.
class StubBackend final : public asr::AsrBackend {
public:
    core::Result<asr::AsrResult> transcribe(const std::filesystem::path&) override { return {}; }
    core::Result<asr::AsrResult> transcribe_samples(const std::vector<float>&) override {
        return {};
    }
};

}  // namespace sonvik::test

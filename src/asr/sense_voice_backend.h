#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "asr/asr_backend.h"
#include "core/error.h"
#include "core/locked.h"

struct SherpaOnnxOfflineRecognizer;

namespace sonvik::asr {

// A SenseVoice model run by the sherpa-onnx offline recogniser on the CPU. It is loaded when
// built and never changes afterwards; holders share it, and the last one to let go frees the
// recogniser. Recognitions from several threads take turns on the recogniser.
class SenseVoiceBackend final : public AsrBackend {
    struct Key {};

public:
    // Loads the model. A model file the library cannot load is an error here, but the library
    // ends the process on a well-formed model with wrong metadata, so a model that has not
    // been proven should first be loaded in a child process.
    static core::Result<std::shared_ptr<SenseVoiceBackend>> from_paths(
        const std::filesystem::path& model_dir, const std::filesystem::path& model_file,
        const std::filesystem::path& tokens_file);

    core::Result<AsrResult> transcribe(const std::filesystem::path& wav_16k) override;
    core::Result<AsrResult> transcribe_samples(const std::vector<float>& samples_16k) override;

    // The folder the model came from; recognition does not use it.
    const std::filesystem::path& model_dir() const { return model_dir_; }

    struct RecognizerDeleter {
        void operator()(const SherpaOnnxOfflineRecognizer* recognizer) const;
    };
    using RecognizerHandle = std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDeleter>;

    SenseVoiceBackend(Key, std::filesystem::path model_dir, RecognizerHandle recognizer);

private:
    std::filesystem::path model_dir_;
    core::Locked<RecognizerHandle> recognizer_;
};

// The number of recogniser threads: half the processors this process may run on, at least 1.
int recognizer_thread_count();

}  // namespace sonvik::asr

// The yardstick of bench/model_bench.sh: sherpa-onnx's own C API, called the way the program
// calls it (the same configuration and thread count), with nothing of the program around it.
//
//   sonvik_bare_decode MODEL_DIR [SECONDS...]
//
// Prints, one "name value" line each: the recogniser's creation in milliseconds, the resident
// memory after it, then for each take of a 440 Hz tone of SECONDS seconds its decode time,
// its text and the resident memory after it. With "renew" among the arguments, the recogniser
// is destroyed and created again at that point, and the memory is shown once it is gone. With
// "-", the takes are read from the standard input, one length a line, each decoded as it comes.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "asr/sense_voice_backend.h"
#include "asr/sherpa_onnx_c.h"

namespace {

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

const SherpaOnnxOfflineRecognizer* create(const std::string& model, const std::string& tokens) {
    SherpaOnnxOfflineRecognizerConfig config{};
    config.feat_config.sample_rate = 16000;
    config.feat_config.feature_dim = 80;
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = sonvik::asr::recognizer_thread_count();
    config.model_config.provider = "cpu";
    config.model_config.sense_voice.model = model.c_str();
    config.model_config.sense_voice.language = "auto";
    config.model_config.sense_voice.use_itn = 1;
    const auto started = std::chrono::steady_clock::now();
    const SherpaOnnxOfflineRecognizer* recognizer = SherpaOnnxCreateOfflineRecognizer(&config);
    std::printf("create_ms %.1f\n", ms_since(started));
    std::printf("rss_after_create_mb %.1f\n", resident_mb());
    return recognizer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sonvik_bare_decode MODEL_DIR [SECONDS|renew...]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string model = dir + "/model.int8.onnx";
    const std::string tokens = dir + "/tokens.txt";
    std::printf("threads %d\n", sonvik::asr::recognizer_thread_count());
    const SherpaOnnxOfflineRecognizer* recognizer = create(model, tokens);
    if (!recognizer)
        return 1;
    std::vector<std::string> args(argv + 2, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // A line of the standard input, and "-" again after it for the next.
        if (arg == "-") {
            if (!std::getline(std::cin, arg))
                continue;
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "-");
        }
        if (arg == "renew") {
            SherpaOnnxDestroyOfflineRecognizer(recognizer);
            malloc_trim(0);
            std::printf("rss_after_destroy_mb %.1f\n", resident_mb());
            recognizer = create(model, tokens);
            continue;
        }
        const double seconds = std::atof(arg.c_str());
        std::vector<float> samples(static_cast<size_t>(seconds * 16000));
        for (size_t n = 0; n < samples.size(); ++n)
            samples[n] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * n / 16000.0));
        const auto started = std::chrono::steady_clock::now();
        const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
        SherpaOnnxAcceptWaveformOffline(stream, 16000, samples.data(),
                                        static_cast<int32_t>(samples.size()));
        SherpaOnnxDecodeOfflineStream(recognizer, stream);
        const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
        const double elapsed = ms_since(started);
        std::printf("decode_%gs_ms %.1f\n", seconds, elapsed);
        std::printf("decode_%gs_text %s\n", seconds, result && result->text ? result->text : "");
        SherpaOnnxDestroyOfflineRecognizerResult(result);
        SherpaOnnxDestroyOfflineStream(stream);
        std::printf("rss_after_%gs_mb %.1f\n", seconds, resident_mb());
        std::fflush(stdout);
    }
    SherpaOnnxDestroyOfflineRecognizer(recognizer);
    return 0;
}

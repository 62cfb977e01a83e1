// The ASR test's WAV reader on any file a user may pick.
#include "components/main_window/asr_test_page.h"
#include "fuzz_support.h"
#include "wav/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonvik;
    using components::main_window::MAX_AUDIO_SECONDS;
    auto audio = wav::read_mono(sonvik::fuzz::write_input("input.wav", data, size),
                                {.audio_seconds = MAX_AUDIO_SECONDS});
    if (!audio)
        return 0;
    const wav::Format& f = audio->format;
    if (f.channels == 0 || f.sample_rate == 0 || f.sample_rate > wav::MAX_SAMPLE_RATE)
        sonvik::fuzz::finding("a format the reader refuses came through");
    if (audio->samples.size() > uint64_t{MAX_AUDIO_SECONDS} * f.sample_rate)
        sonvik::fuzz::finding("audio longer than the cap came through");
    // Each mono sample stands for a frame of at least one sample of the file.
    if (audio->samples.size() > size / (f.bits_per_sample / 8))
        sonvik::fuzz::finding("more samples than the file holds");
    return 0;
}

#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace sonvik::recorder {

// One sample as it is stored: clamped to -1 ... 1, scaled by 32767 and truncated toward
// zero; NaN is stored as 0.
int16_t encode_sample(float x);

// Writes 16 kHz mono samples as a 16-bit PCM WAV file with the canonical 44-byte header.
// The file is created or truncated; a file that failed half-way stays on disk.
core::Status write_wav_16k_mono(const std::filesystem::path& path, std::span<const float> samples);

// TMPDIR when it is set, else /tmp.
std::filesystem::path system_temp_dir();

// The user's own folder for temporary recordings in the system temporary directory,
// "sonvik-<uid>", kept closed to others. Creates nothing.
std::filesystem::path temp_dir();

// "sonvik_<unix ms>.record.wav" in the recordings folder of the application data directory
// and in temp_dir(). Neither creates anything.
std::filesystem::path record_path_in_recordings_dir(
    const core::Clock& clock = core::system_clock());
std::filesystem::path temp_path(const core::Clock& clock = core::system_clock());

// Writes a WAV file under a new name in temp_dir(), made 0700 when missing, and returns it.
// The system temporary directory is shared with other users: a temp_dir() that is not the
// user's own folder closed to others is never used (a folder of a random name is made beside
// it instead), and the file is created exclusively and owner-only. When the name from
// temp_path() is taken (by an earlier file, or a link, which is never followed) the next
// millisecond's name is tried.
core::Result<std::filesystem::path> write_wav_16k_mono_to_new_temp_file(
    std::span<const float> samples, const core::Clock& clock = core::system_clock());

// Saves a 16 kHz recording at `path` (from record_path_in_recordings_dir), creating its
// folder; when the folder cannot be created the file goes to the temporary directory
// instead. Returns the path actually written.
core::Result<std::filesystem::path> write_16k_samples_to_path_with_temp_fallback(
    std::span<const float> samples, const std::filesystem::path& path,
    const core::Clock& clock = core::system_clock());

// Converts samples at any rate to 16 kHz and writes them to a new temporary WAV file.
core::Result<std::filesystem::path> save_raw_to_temp_wav(
    std::vector<float> samples, uint32_t input_rate,
    const core::Clock& clock = core::system_clock());

}  // namespace sonvik::recorder

/*
 * Checks the 16 kHz mono WAV writer down to its bytes, then the functions built on it: one saves a
 * raw recording under a temporary name, another writes to a given path and may fall back to the
 * temporary folder. Files are written below the test's home, read back whole and taken apart with
 * the little-endian helpers. Names come from a manual clock, so each expected path can be spelled
 * out. The file size limit, signal handler and umask belong to the whole process, so they are put
 * back right after the call and before the checks that can end a test.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "core/clock.h"
#include "recorder/wav.h"
#include "resource_path.h"
#include "support/test_home.h"

using namespace sonvik;
namespace fs = std::filesystem;

namespace {

// The iterator range converts each char to uint8_t, so bytes from 0x80 up compare as 128 to 255
// and not as negative numbers.
std::vector<uint8_t> bytes_of(const fs::path& path) {
    std::string text = test::read_file(path);
    return {text.begin(), text.end()};
}

uint32_t u32_at(const std::vector<uint8_t>& b, std::size_t at) {
    // The top byte is widened to uint32_t before its shift, which keeps a value of 0x80 or more
    // out of an int's sign bit. The bytes 0x10 0x27 0 0 give 10000. There is no bounds check: the
    // caller needs at + 3 inside the vector.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

int16_t s16_at(const std::vector<uint8_t>& b, std::size_t at) {
    // The cast brings the sign back: the bytes 0x01 0xE0 make 0xE001, which becomes -8191.
    return static_cast<int16_t>(b[at] | b[at + 1] << 8);
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    // lstat looks at a link itself and not at its target. If it fails, the check is recorded and
    // the zeroed struct makes the result 0.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Lists one level only and in no fixed order. The iterator throws for a missing folder, so the
// folder has to exist before the call.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out.push_back(entry.path());
    return out;
}

}  // namespace

TEST(Wav, HeaderAndSampleEncoding) {
    fs::path path = test::home() / "a.wav";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(recorder::write_wav_16k_mono(
        path, std::vector<float>{1.5f, -1.5f, 0.99999f, -0.5f, nan, 0.0f, -0.00001f}));
    auto b = bytes_of(path);
    ASSERT_EQ(b.size(), 44u + 14u);
    // The RIFF size 50 is 36 remaining header bytes plus 14 of data. Then come format 1 (PCM), one
    // channel, 0x3e80 = 16000 samples and 0x7d00 = 32000 bytes a second, 2 bytes a frame and 16
    // bits.
    const uint8_t expected[44] = {'R', 'I', 'F',  'F',  50,  0,   0,    0,    'W', 'A', 'V',
                                  'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                  1,   0,   0x80, 0x3e, 0,   0,   0x00, 0x7d, 0,   0,   2,
                                  0,   16,  0,    'd',  'a', 't', 'a',  14,   0,   0,   0};
    EXPECT_EQ(std::memcmp(b.data(), expected, 44), 0);
    std::vector<int16_t> samples;
    for (std::size_t at = 44; at < b.size(); at += 2)
        samples.push_back(s16_at(b, at));
    // Samples are limited to -1..1, multiplied by 32767 and cut towards zero: 0.99999 gives
    // 32766.67 and so 32766, -0.5 gives -16383.5 and so -16383. Rounding would fail here. NaN is
    // written as silence.
    EXPECT_EQ(samples, (std::vector<int16_t>{32767, -32767, 32766, -16383, 0, 0, 0}));

    // Other readers take the file as it is.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // There is no handle after a failed open, so the null argument asks libsndfile for the error
    // of the open itself.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.frames, 7);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    short first = 0;
    EXPECT_EQ(sf_read_short(file, &first, 1), 1);
    EXPECT_EQ(first, 32767);
    sf_close(file);
}

TEST(Wav, EmptyRecordingAndTruncatedRewrite) {
    fs::path path = test::home() / "a.wav";
    ASSERT_TRUE(recorder::write_wav_16k_mono(path, std::vector<float>(20000, 0.1f)));
    // The file held 40044 bytes before; an empty recording has to cut it down to the bare header,
    // with no old samples left behind it.
    ASSERT_TRUE(recorder::write_wav_16k_mono(path, {}));
    auto b = bytes_of(path);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(u32_at(b, 4), 36u);
    EXPECT_EQ(u32_at(b, 40), 0u);

    // Longer than the write buffer: the sizes cover every sample.
    ASSERT_TRUE(recorder::write_wav_16k_mono(path, std::vector<float>(5000, -0.25f)));
    b = bytes_of(path);
    ASSERT_EQ(b.size(), 44u + 10000u);
    EXPECT_EQ(u32_at(b, 4), 10036u);
    EXPECT_EQ(u32_at(b, 40), 10000u);
    // -0.25 * 32767 = -8191.75, cut to -8191. Reading the very last sample shows that the end of
    // the data reached the file too.
    EXPECT_EQ(s16_at(b, b.size() - 2), -8191);

    // The writer does not create missing parent folders; it reports that the file could not be
    // created.
    auto missing = recorder::write_wav_16k_mono(test::home() / "no/such/dir/a.wav", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().top(), "创建 WAV 文件失败");
}

// A disk that fills up half-way is reported, and the part that was written is no recording:
// nothing is left behind.
TEST(Wav, FailedSampleWriteIsReported) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write fails with an error instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // 4096 bytes hold the header and 2026 samples, while 10000 samples need 20044 bytes. Only the
    // soft limit is lowered, because an unprivileged process could not raise the hard one again.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    fs::path path = test::home() / "full.wav";
    auto written = recorder::write_wav_16k_mono(path, std::vector<float>(10000, 0.1f));

    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().top(), "写入 WAV 样本失败");
    EXPECT_FALSE(fs::exists(path));

    // A disk full from the start: not even the header fits.
    small.rlim_cur = 0;
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto temp = recorder::save_raw_to_temp_wav(std::vector<float>(100, 0.1f), 16000,
                                               sonvik::core::ManualClock(1700000000000));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(temp);
    EXPECT_EQ(temp.error().top(), "创建 WAV 文件失败");
    EXPECT_FALSE(fs::exists(recorder::temp_path(sonvik::core::ManualClock(1700000000000))));
}

TEST(Wav, PathsNameTheWallClockMillisecond) {
    core::ManualClock clock(1'733'000'000'123);
    EXPECT_EQ(recorder::record_path_in_recordings_dir(clock),
              resource_path::app_data_dir() / "recordings/sonvik_1733000000123.record.wav");
    const fs::path own = test::home() / "tmp" / ("sonvik-" + std::to_string(::geteuid()));
    EXPECT_EQ(recorder::temp_dir(), own) << "TMPDIR of the test: " << recorder::system_temp_dir();
    EXPECT_EQ(recorder::temp_path(clock), own / "sonvik_1733000000123.record.wav");
    // A clock before 1970 is taken as 0, so no minus sign gets into a name.
    EXPECT_EQ(recorder::temp_path(core::ManualClock(-5)).filename(), "sonvik_0.record.wav");

    test::set_env("TMPDIR", nullptr);
    EXPECT_EQ(recorder::system_temp_dir(), "/tmp");
    test::set_env("TMPDIR", "");
    EXPECT_EQ(recorder::system_temp_dir(), "/tmp");
}

// The temporary directory can be shared: a link planted at the next name must not make us
// write through it, and an earlier file of the same millisecond is not replaced.
TEST(Wav, TemporaryFilesAreCreatedExclusively) {
    core::ManualClock clock(1'700'000'000'000);
    fs::path victim = test::home() / "victim";
    test::write_file(victim, "keep");
    fs::path planted = recorder::temp_path(clock);
    fs::create_directories(planted.parent_path());
    // The folder must be private to be used at all; otherwise the save would move to another
    // folder and never meet the planted link.
    fs::permissions(planted.parent_path(), fs::perms::owner_all);
    fs::create_symlink(victim, planted);

    auto first = recorder::save_raw_to_temp_wav(std::vector<float>(48000, 0.5f), 48000, clock);
    ASSERT_TRUE(first) << first.error().chain();
    // The clock stands still, so the 1 at the end comes from counting up past the name that is
    // taken.
    EXPECT_EQ(*first, planted.parent_path() / "sonvik_1700000000001.record.wav");
    EXPECT_EQ(test::read_file(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(mode_of(*first), 0600u);
    // One second at 48 kHz would be exactly 16000 samples at 16 kHz; the resampler delivers 16384.
    EXPECT_EQ(fs::file_size(*first), 44u + 2u * 16384u);

    auto second = recorder::save_raw_to_temp_wav(std::vector<float>(100, 0.5f), 16000, clock);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, planted.parent_path() / "sonvik_1700000000002.record.wav");
    EXPECT_EQ(fs::file_size(*second), 44u + 200u);  // already 16 kHz: not resampled
    EXPECT_EQ(fs::file_size(*first), 44u + 2u * 16384u);

    auto bad_rate = recorder::save_raw_to_temp_wav(std::vector<float>(10, 0.f), 0, clock);
    ASSERT_FALSE(bad_rate);
    EXPECT_EQ(bad_rate.error().top(), "创建重采样器失败");
}

TEST(Wav, RecordingsFolderIsCreatedPrivately) {
    core::ManualClock clock;
    fs::path path = recorder::record_path_in_recordings_dir(clock);
    auto written = recorder::write_16k_samples_to_path_with_temp_fallback(
        std::vector<float>(320, 0.1f), path, clock);
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(*written, path);
    EXPECT_EQ(fs::file_size(path), 44u + 640u);
    // Both the recordings folder and the data folder above it are closed to other users.
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
}

TEST(Wav, UncreatableFolderFallsBackToTheTemporaryDirectory) {
    core::ManualClock clock(1'700'000'000'500);
    fs::path data = resource_path::app_data_dir();
    // A plain file under the folder's name makes creating the folder fail, which is the case that
    // leads to the fallback.
    test::write_file(data / "recordings", "a file, not a folder");
    fs::create_directories(recorder::system_temp_dir());

    auto written = recorder::write_16k_samples_to_path_with_temp_fallback(
        std::vector<float>(160, 0.1f), recorder::record_path_in_recordings_dir(clock), clock);
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(*written, recorder::temp_path(clock));
    EXPECT_EQ(fs::file_size(*written), 44u + 320u);
}

TEST(Wav, UnwritableFileInAnExistingFolderIsAnErrorWithoutFallback) {
    core::ManualClock clock;
    fs::path path = recorder::record_path_in_recordings_dir(clock);
    // The parent folder exists after this, so only opening the file can fail, and that error is
    // returned as it is.
    fs::create_directories(path);  // a folder where the file should go
    fs::create_directories(recorder::system_temp_dir());

    auto written = recorder::write_16k_samples_to_path_with_temp_fallback(
        std::vector<float>(160, 0.1f), path, clock);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().top(), "创建 WAV 文件失败");
    EXPECT_TRUE(files_in(recorder::system_temp_dir()).empty());
}

// The system temporary directory is everybody's: a folder under our name that another user
// made first, open to all and full of taken names, or a link, is never written into.
TEST(Wav, TheTemporaryFolderIsTheUsersOwnAndPrivate) {
    core::ManualClock clock(1'700'000'000'000);
    const fs::path named = recorder::temp_dir();
    fs::create_directories(recorder::system_temp_dir());
    // Expects a new private folder next to the planted one, with its name plus a dash and a
    // suffix. It is removed at the end so that the next case starts afresh.
    auto check_fresh_private_folder = [&](const char* planted) {
        SCOPED_TRACE(planted);
        auto written = recorder::save_raw_to_temp_wav(std::vector<float>(160, 0.1f), 16000, clock);
        ASSERT_TRUE(written) << written.error().chain();
        const fs::path folder = written->parent_path();
        EXPECT_NE(folder, named);
        EXPECT_EQ(folder.parent_path(), named.parent_path());
        EXPECT_TRUE(folder.filename().string().starts_with(named.filename().string() + "-"));
        EXPECT_FALSE(fs::is_symlink(folder));
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(mode_of(*written), 0600u);
        fs::remove_all(folder);
    };

    // Made here, it is private whatever the umask.
    const mode_t umask_before = ::umask(0);
    auto made = recorder::save_raw_to_temp_wav(std::vector<float>(160, 0.1f), 16000, clock);
    ::umask(umask_before);
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(made->parent_path(), named);
    EXPECT_EQ(mode_of(named), 0700u);
    EXPECT_EQ(mode_of(*made), 0600u);
    fs::remove_all(named);

    fs::create_directory(named);
    fs::permissions(named, fs::perms::all);
    for (int i = 0; i < 200; ++i)
        test::write_file(named / fmt::format("sonvik_{}.record.wav", 1'700'000'000'000 + i), "");
    check_fresh_private_folder("open to all");
    // Only root may give a folder away, so other users skip this case. The mode is made private
    // first, which leaves the owner as the one reason to refuse the folder.
    if (::geteuid() == 0) {
        fs::permissions(named, fs::perms::owner_all);
        ASSERT_EQ(::chown(named.c_str(), 12345, 12345), 0);
        check_fresh_private_folder("another user's");
    }
    fs::remove_all(named);

    const fs::path elsewhere = test::home() / "elsewhere";
    fs::create_directories(elsewhere);
    // The target is private and our own, so the link alone has to be the reason for refusing it.
    fs::permissions(elsewhere, fs::perms::owner_all);
    fs::create_directory_symlink(elsewhere, named);
    check_fresh_private_folder("a link");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

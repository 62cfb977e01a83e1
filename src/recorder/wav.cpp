#include "recorder/wav.h"

#include "core/unique_fd.h"
#include "core/write_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "logger.h"
#include "recorder/resample.h"
#include "resource_path.h"

namespace sonvik::recorder {

namespace fs = std::filesystem;

namespace {

const logger::Target LOG{"sonvik::recorder"};

constexpr std::size_t HEADER_SIZE = 44;
constexpr std::size_t WRITE_BUFFER = 8 * 1024;
// Names taken in the temporary folder before giving up. Nobody else can put names in it; these
// are the user's own files of the same milliseconds.
constexpr int MAX_NAME_ATTEMPTS = 100;

std::string system_error(const std::string& what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

std::unexpected<core::Error> failure(std::string cause, std::string context) {
    return core::fail(core::Error(std::move(cause)).context(std::move(context)));
}

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::array<uint8_t, HEADER_SIZE> header(uint32_t data_bytes) {
    std::array<uint8_t, HEADER_SIZE> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put_u32(&h[4], 36 + data_bytes);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);  // integer PCM
    put_u16(&h[22], 1);  // mono
    put_u32(&h[24], TARGET_RATE);
    put_u32(&h[28], TARGET_RATE * 2);
    put_u16(&h[32], 2);
    put_u16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put_u32(&h[40], data_bytes);
    return h;
}

// The size fields hold 32 bits; a longer recording (over 37 hours) would get a header that
// lies about its length.
core::Status check_length(std::span<const float> samples) {
    constexpr uint64_t max_samples = (std::numeric_limits<uint32_t>::max() - 36) / 2;
    if (samples.size() > max_samples)
        return core::fail("{} samples do not fit in one WAV file", samples.size());
    return {};
}

core::Status write_wav_samples(core::UniqueFd fd, const fs::path& path,
                               std::span<const float> samples) {
    auto placeholder = header(0);
    if (!core::write_all(fd.get(), placeholder.data(), placeholder.size()))
        return failure(system_error(path.string()), "创建 WAV 文件失败");

    std::array<uint8_t, WRITE_BUFFER> buffer;
    std::size_t used = 0;
    for (float x : samples) {
        put_u16(&buffer[used], static_cast<uint16_t>(encode_sample(x)));
        used += 2;
        if (used == buffer.size()) {
            if (!core::write_all(fd.get(), buffer.data(), used))
                return failure(system_error(path.string()), "写入 WAV 样本失败");
            used = 0;
        }
    }
    if (used > 0 && !core::write_all(fd.get(), buffer.data(), used))
        return failure(system_error(path.string()), "写入 WAV 样本失败");

    auto final_header = header(static_cast<uint32_t>(samples.size() * 2));
    if (!core::pwrite_all(fd.get(), final_header.data() + 4, 4, 4) ||
        !core::pwrite_all(fd.get(), final_header.data() + 40, 4, 40) || !fd.close())
        return failure(system_error(path.string()), "关闭 WAV 文件失败");
    return {};
}

// Writes the whole file into the descriptor just opened on `path`. A file that could not be
// written whole (a full disk) is no recording: it is removed.
core::Status write_wav(core::UniqueFd fd, const fs::path& path, std::span<const float> samples) {
    core::WritePass pass;
    auto written = write_wav_samples(std::move(fd), path, samples);
    if (!written)
        ::unlink(path.c_str());
    return written;
}

std::string file_name(uint64_t unix_ms) {
    return fmt::format("sonvik_{}.record.wav", unix_ms);
}

uint64_t wall_ms(const core::Clock& clock) {
    return static_cast<uint64_t>(std::max<int64_t>(clock.unix_ms(), 0));
}

}  // namespace

int16_t encode_sample(float x) {
    if (std::isnan(x))
        return 0;
    return static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

core::Status write_wav_16k_mono(const fs::path& path, std::span<const float> samples) {
    if (auto ok = check_length(samples); !ok)
        return core::failed(ok, "创建 WAV 文件失败");
    // A recording is the user's voice: no one else's to read, whatever the umask, and also
    // when it replaces a file that was open to others.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return failure(system_error(path.string()), "创建 WAV 文件失败");
    (void)::fchmod(fd, 0600);
    return write_wav(core::UniqueFd(fd), path, samples);
}

fs::path system_temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0')
        return dir;
    return "/tmp";
}

namespace {

// A folder of the user's own, closed to others, and no link.
bool is_private_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// temp_dir(), made when missing. Anyone may have made that name first in a shared temporary
// directory, as a folder open to all with names taken in it or as a link: what is not the
// user's own private folder is never used, and the run makes a folder of its own under a
// random name instead.
core::Result<fs::path> private_temp_dir() {
    const fs::path named = temp_dir();
    if ((::mkdir(named.c_str(), 0700) == 0 || errno == EEXIST) && is_private_folder(named))
        return named;
    static std::mutex mutex;
    static fs::path made;
    std::lock_guard lock(mutex);
    if (!made.empty() && made.parent_path() == named.parent_path() && is_private_folder(made))
        return made;
    std::string pattern = named.string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return failure(system_error(named.parent_path().string()), "创建临时录音目录失败");
    LOG.warn("临时目录中的 {} 不是本用户的私有目录，改用 {}", named.string(), pattern);
    made = pattern;
    return made;
}

}  // namespace

fs::path temp_dir() {
    return system_temp_dir() / fmt::format("sonvik-{}", ::geteuid());
}

fs::path record_path_in_recordings_dir(const core::Clock& clock) {
    return resource_path::app_data_dir() / "recordings" / file_name(wall_ms(clock));
}

fs::path temp_path(const core::Clock& clock) {
    return temp_dir() / file_name(wall_ms(clock));
}

core::Result<fs::path> write_wav_16k_mono_to_new_temp_file(std::span<const float> samples,
                                                           const core::Clock& clock) {
    if (auto ok = check_length(samples); !ok)
        return core::failed(ok, "创建 WAV 文件失败");
    auto private_dir = private_temp_dir();
    if (!private_dir)
        return core::failed(private_dir, "创建 WAV 文件失败");
    const fs::path dir = std::move(*private_dir);
    const uint64_t ms = wall_ms(clock);
    fs::path path;
    for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
        path = dir / file_name(ms + static_cast<uint64_t>(attempt));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (auto written = write_wav(core::UniqueFd(fd), path, samples); !written)
                return core::failed(written);
            return path;
        }
        if (errno != EEXIST)
            break;
    }
    return failure(system_error(path.string()), "创建 WAV 文件失败");
}

core::Result<fs::path> write_16k_samples_to_path_with_temp_fallback(std::span<const float> samples,
                                                                    const fs::path& path,
                                                                    const core::Clock& clock) {
    fs::path dir = path.parent_path();
    if (dir.empty())
        dir = ".";
    // The recordings are the user's voice: their folder is owner-only like the rest of the
    // application's data.
    if (std::error_code ec = resource_path::create_private_dirs(dir)) {
        LOG.warn("创建录音目录失败: {}，改用临时目录", ec.message());
        return write_wav_16k_mono_to_new_temp_file(samples, clock);
    }
    if (auto written = write_wav_16k_mono(path, samples); !written)
        return core::failed(written);
    LOG.info("录音已保存: {} (样本数 {}, 16kHz 单声道)", path.string(), samples.size());
    return path;
}

core::Result<fs::path> save_raw_to_temp_wav(std::vector<float> samples, uint32_t input_rate,
                                            const core::Clock& clock) {
    auto converted = resample_raw_to_16k(std::move(samples), input_rate);
    if (!converted)
        return core::failed(converted);
    return write_wav_16k_mono_to_new_temp_file(*converted, clock);
}

}  // namespace sonvik::recorder

#include "system_audio/system_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <QString>

#include "core/process.h"
#include "core/spawn.h"
#include "logger.h"
#include "settings/settings.h"
#include "single_instance/single_instance.h"

namespace sonvik::system_audio {

namespace {

const logger::Target LOG{"sonvik::system_audio"};

// The sink's own default: the output the user hears now, whatever it is named.
constexpr const char* DEFAULT_SINK = "@DEFAULT_SINK@";

core::Result<core::ProcessOutput> run_pactl(const Pactl& pactl, std::vector<std::string> args) {
    args.insert(args.begin(), pactl.program);
    core::ProcessOptions options;
    // The answer is parsed, so it must not come translated.
    options.environment = {{"LC_ALL", "C"}};
    options.time_limit = pactl.time_limit;
    return core::run_process(args, options);
}

// Invalid UTF-8 becomes U+FFFD rather than losing the whole message.
std::string decode_trimmed(const std::string& bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()))
        .trimmed()
        .toStdString();
}

// Guards and the note of the process: a guard is made, restored, and the note read and
// written, one at a time.
struct MuteState {
    std::mutex mutex;
    int active_guards = 0;  // under mutex
};

// Never destroyed: the start's restore may still run on its thread while the process exits.
MuteState& mute_state() {
    static auto* const state = new MuteState;
    return *state;
}

bool note_present() {
    auto note = muted_output_note();
    std::error_code ignored;
    return note && std::filesystem::exists(*note, ignored);
}

// Written before the output is muted, so no moment exists where it is muted by us unnoted.
void write_note() {
    auto note = muted_output_note();
    if (!note)
        return;
    int fd = ::open(note->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG.warn("无法记下系统扬声器的自动静音（{}）: {}", note->string(), std::strerror(errno));
        return;
    }
    ::close(fd);
}

void remove_note() {
    if (auto note = muted_output_note()) {
        std::error_code ignored;
        std::filesystem::remove(*note, ignored);
    }
}

core::Result<bool> output_muted(const Pactl& pactl) {
    auto run = run_pactl(pactl, {"get-sink-mute", DEFAULT_SINK});
    if (!run)
        return std::unexpected(std::move(run.error()).context("读取系统扬声器静音状态失败"));
    if (!run->success())
        return core::fail("pactl 读取静音状态失败: {}", decode_trimmed(run->stderr_text));
    // Only a clear "yes" counts as muted.
    return decode_trimmed(run->stdout_text) == "Mute: yes";
}

}  // namespace

core::Status set_output_muted(bool muted, const Pactl& pactl) {
    auto run = run_pactl(pactl, {"set-sink-mute", DEFAULT_SINK, muted ? "1" : "0"});
    if (!run)
        return std::unexpected(std::move(run.error()).context("设置系统扬声器静音状态失败"));
    if (!run->success())
        return core::fail("pactl 设置静音状态失败: {}", decode_trimmed(run->stderr_text));
    return {};
}

std::optional<std::filesystem::path> muted_output_note() {
    auto dir = single_instance::runtime_dir();
    if (!dir)
        return std::nullopt;
    return *dir / "sonvik.output-muted";
}

std::optional<OutputMuteGuard> OutputMuteGuard::activate_if_needed(bool enabled,
                                                                   const Pactl& pactl) {
    if (!enabled)
        return std::nullopt;
    MuteState& shared = mute_state();
    std::lock_guard lock(shared.mutex);
    auto previously_muted = [&]() -> core::Result<bool> {
        auto state = output_muted(pactl);
        if (!state)
            return state;
        // Muted while the note is there: the mute is ours, from a guard still held or from a
        // run that ended without its restore; before it the output played.
        const bool noted = note_present();
        const bool before = *state && !noted;
        if (!before && !noted)
            write_note();
        if (auto muted = set_output_muted(true, pactl); !muted) {
            if (!before && !noted)
                remove_note();
            return std::unexpected(std::move(muted.error()));
        }
        return before;
    }();
    if (!previously_muted) {
        LOG.warn("自动静音系统扬声器失败: {}", previously_muted.error());
        return std::nullopt;
    }
    ++shared.active_guards;
    LOG.info("录音开始时已自动静音系统扬声器");
    return OutputMuteGuard(*previously_muted, pactl);
}

std::optional<OutputMuteGuard> OutputMuteGuard::activate_from_settings(const Pactl& pactl) {
    return activate_if_needed(
        settings::load().audio.auto_mute_output_during_recording.value_or(false), pactl);
}

OutputMuteGuard::OutputMuteGuard(OutputMuteGuard&& other) noexcept
    : previously_muted_(other.previously_muted_),
      active_(std::exchange(other.active_, false)),
      pactl_(std::move(other.pactl_)) {}

OutputMuteGuard& OutputMuteGuard::operator=(OutputMuteGuard&& other) noexcept {
    if (this != &other) {
        // The state this guard still owes comes back before it takes on the other's.
        restore();
        previously_muted_ = other.previously_muted_;
        active_ = std::exchange(other.active_, false);
        pactl_ = std::move(other.pactl_);
    }
    return *this;
}

OutputMuteGuard::~OutputMuteGuard() {
    restore();
}

void OutputMuteGuard::restore() {
    if (!active_)
        return;
    MuteState& shared = mute_state();
    std::lock_guard lock(shared.mutex);
    auto restored = set_output_muted(previously_muted_, pactl_);
    if (!restored)
        LOG.warn("恢复系统扬声器静音状态失败: {}", restored.error());
    // The note stays while another guard holds the output muted, and when the sound could not
    // be put back: the next start tries again.
    if (--shared.active_guards == 0 && restored)
        remove_note();
    active_ = false;
}

bool restore_output_left_muted_now(const Pactl& pactl) {
    MuteState& shared = mute_state();
    std::lock_guard lock(shared.mutex);
    if (shared.active_guards > 0 || !note_present())
        return false;
    if (auto restored = set_output_muted(false, pactl); !restored) {
        LOG.warn("恢复系统扬声器静音状态失败: {}", restored.error());
        return false;
    }
    remove_note();
    LOG.info("上次退出时系统扬声器仍处于自动静音，已恢复");
    return true;
}

void restore_output_left_muted(const Pactl& pactl) {
    // Only a note costs a thread: a start without one does no more than look for it.
    if (!note_present())
        return;
    core::spawn_detached("restore-output-mute", [pactl] { restore_output_left_muted_now(pactl); });
}

}  // namespace sonvik::system_audio

#include "system_audio/system_audio.h"

#include <utility>
#include <vector>

#include <QString>

#include "core/process.h"
#include "logger.h"
#include "settings/settings.h"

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

std::optional<OutputMuteGuard> OutputMuteGuard::activate_if_needed(bool enabled,
                                                                   const Pactl& pactl) {
    if (!enabled)
        return std::nullopt;
    auto previously_muted = [&]() -> core::Result<bool> {
        auto state = output_muted(pactl);
        if (!state)
            return state;
        if (auto muted = set_output_muted(true, pactl); !muted)
            return std::unexpected(std::move(muted.error()));
        return state;
    }();
    if (!previously_muted) {
        LOG.warn("自动静音系统扬声器失败: {}", previously_muted.error());
        return std::nullopt;
    }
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
    if (auto restored = set_output_muted(previously_muted_, pactl_); !restored)
        LOG.warn("恢复系统扬声器静音状态失败: {}", restored.error());
    active_ = false;
}

}  // namespace sonvik::system_audio

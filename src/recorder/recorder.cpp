#include "recorder/recorder.h"

#include <utility>

#include "core/spawn.h"
#include "latency/latency.h"
#include "logger.h"
#include "recorder/mono_mix.h"
#include "recorder/resample.h"
#include "settings/settings.h"

namespace sonvik::recorder {

namespace {

const logger::Target LOG{"sonvik::recorder"};

// The device a saved choice names: the one of that unique name, as choices are saved; else,
// as older settings hold it, by its description. Anyone may give a device the description of
// the user's microphone, so among several of that description the system's default one is
// taken before the first listed.
std::optional<platform::AudioInputDevice> choose_device(
    const std::vector<platform::AudioInputDevice>& devices, const std::string& saved,
    platform::AudioHost& host) {
    for (const auto& candidate : devices)
        if (candidate.id == saved)
            return candidate;
    std::vector<const platform::AudioInputDevice*> described;
    for (const auto& candidate : devices)
        if (candidate.name && *candidate.name == saved)
            described.push_back(&candidate);
    if (described.empty())
        return std::nullopt;
    if (described.size() > 1)
        if (auto fallback = host.default_input_device())
            for (const auto* candidate : described)
                if (candidate->id == fallback->id)
                    return *candidate;
    return *described.front();
}

}  // namespace

std::unique_ptr<Recorder> Recorder::create() {
    return create(platform::default_audio_host());
}

std::unique_ptr<Recorder> Recorder::create(std::shared_ptr<platform::AudioHost> host,
                                           OutputMute mute) {
    return std::make_unique<Recorder>(std::move(host), mute);
}

Recorder::Recorder(std::shared_ptr<platform::AudioHost> host, OutputMute mute)
    : host_(std::move(host)),
      output_mute_(mute),
      samples_(std::make_shared<Samples>()),
      ring_(std::make_shared<Ring>(RingBuffer())),
      stream_error_(std::make_shared<std::atomic<bool>>(false)) {}

Recorder::~Recorder() {
    release_stream();
}

void Recorder::release_stream() {
    stream_.reset();
    if (mute_guard_) {
        mute_guard_->restore();
        mute_guard_.reset();
    }
}

core::Result<bool> Recorder::start(const std::optional<std::string>& preferred_device) {
    if (stream_)
        return core::fail("已在录音中");
    stream_error_->store(false, std::memory_order_relaxed);

    std::optional<platform::AudioInputDevice> device;
    bool fell_back = false;
    if (preferred_device) {
        LOG.info("尝试使用指定输入设备: '{}'", *preferred_device);
        if (auto devices = host_->input_devices())
            device = choose_device(*devices, *preferred_device, *host_);
        if (!device) {
            LOG.warn("未找到设备 '{}', 回退到默认设备", *preferred_device);
            fell_back = true;
        }
    } else {
        LOG.info("使用系统默认输入设备");
    }
    if (!device)
        device = host_->default_input_device();
    if (!device)
        return core::fail("未找到默认输入设备");
    LOG.info("实际使用输入设备: '{}'", device->name.value_or("<unknown>"));
    latency::mark("input device chosen");

    auto config = host_->default_input_config(*device);
    if (!config)
        return std::unexpected(std::move(config.error()).context("无法获取默认输入配置"));

    // A fresh ring before the stream exists: a start that fails from here on shows silence.
    ring_ = std::make_shared<Ring>(RingBuffer(config->sample_rate));

    if (!is_supported_format(config->format))
        return core::fail("不支持的采样格式: {}", platform::sample_format_name(config->format));

    const platform::SampleFormat format = config->format;
    const uint16_t channels = config->channels;
    auto on_data =
        [samples = samples_, ring = ring_, format, channels,
         first = std::make_shared<std::atomic<bool>>(true)](std::span<const std::byte> data) {
            if (first->load(std::memory_order_relaxed)) {
                first->store(false, std::memory_order_relaxed);
                latency::mark("first audio buffer");
            }
            std::vector<float> mono = to_mono(data, format, channels);
            // The audio thread must never wait: a busy lock costs this buffer, not the stream.
            if (std::unique_lock lock(samples->mutex, std::try_to_lock); lock.owns_lock())
                samples->data.insert(samples->data.end(), mono.begin(), mono.end());
            if (std::unique_lock lock(ring->mutex, std::try_to_lock); lock.owns_lock())
                ring->ring.write(mono);
        };
    auto on_error = [flag = stream_error_](const std::string& message) {
        LOG.error("录音流错误: {}", message);
        flag->store(true, std::memory_order_relaxed);
    };
    auto stream =
        host_->build_input_stream(*device, *config, std::move(on_data), std::move(on_error));
    if (!stream)
        return std::unexpected(std::move(stream.error()));
    if (auto started = (*stream)->start(); !started) {
        stream->reset();
        return std::unexpected(std::move(started.error()).context("启动输入流失败"));
    }
    latency::mark("recording stream started");
    stream_ = std::move(*stream);
    sample_rate_ = config->sample_rate;
    // The stop resamples to 16 kHz: its kernels are worked out while the user speaks.
    if (sample_rate_ != TARGET_RATE)
        core::spawn_detached("resampler-kernels",
                             [rate = sample_rate_] { SincResampler::prepare(rate); });

    const bool mute = output_mute_ == OutputMute::FromSettings &&
                      settings::load().audio.auto_mute_output_during_recording.value_or(false);
    std::optional<OutputMuteGuard> guard = OutputMuteGuard::activate_if_needed(mute);
    if (mute_guard_)
        mute_guard_->restore();
    mute_guard_ = std::move(guard);
    latency::mark("output mute applied");

    // What arrived while the guard was set up belongs to no recording (the ring keeps it).
    {
        std::lock_guard lock(samples_->mutex);
        samples_->data.clear();
    }
    return fell_back;
}

core::Result<RawRecording> Recorder::stop_and_take_raw() {
    release_stream();
    std::vector<float> taken;
    {
        std::lock_guard lock(samples_->mutex);
        taken = std::exchange(samples_->data, {});
    }
    if (taken.empty())
        return core::fail("无录音数据");
    return RawRecording{std::move(taken), sample_rate_};
}

core::Status Recorder::stop_and_discard() {
    release_stream();
    std::lock_guard lock(samples_->mutex);
    samples_->data.clear();
    return {};
}

std::vector<float> Recorder::get_recent_amplitudes(uint32_t n) const {
    if (n == 0)
        return {};
    std::lock_guard lock(ring_->mutex);
    return ring_->ring.amplitudes(n);
}

}  // namespace sonvik::recorder

#include "recorder/recorder.h"

#include <condition_variable>
#include <functional>
#include <utility>

#include "core/spawn.h"
#include "core/workers.h"
#include "latency/latency.h"
#include "logger.h"
#include "recorder/mono_mix.h"
#include "recorder/resample.h"
#include "settings/settings.h"

namespace sonvik::recorder {

namespace {

const logger::Target LOG{"sonvik::recorder"};

struct Ring {
    explicit Ring(RingBuffer r) : ring(std::move(r)) {}
    mutable std::mutex mutex;
    RingBuffer ring;
};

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

// What the recorder shares with the capture callbacks and with a start in the background.
struct Recorder::Shared {
    // The ring is replaced by each start; the slot's lock is held only to swap or copy it.
    mutable std::mutex ring_slot_mutex;
    std::shared_ptr<Ring> ring = std::make_shared<Ring>(RingBuffer());
    std::atomic<int> failure{-1};

    std::shared_ptr<Ring> current_ring() const {
        std::lock_guard lock(ring_slot_mutex);
        return ring;
    }
};

// One start, shared with the thread that runs it: whoever comes last (the start ending, or
// the owner stopping) releases what it made.
struct Samples {
    std::mutex mutex;
    std::vector<float> data;
};

struct Recorder::Attempt {
    // What this start's stream records; its own, so that a start given up and still under
    // way never writes into the next one's recording.
    std::shared_ptr<Samples> samples = std::make_shared<Samples>();
    mutable std::mutex mutex;
    mutable std::condition_variable finished_cv;
    bool finished = false;                      // the start has its result
    bool given_up = false;                      // the owner stopped before or after the result came
    std::optional<core::Result<bool>> outcome;  // until taken
    std::unique_ptr<platform::AudioInputStream> stream;
    std::optional<OutputMuteGuard> guard;
    uint32_t rate = 0;
};

namespace {

struct StartRequest {
    std::shared_ptr<platform::AudioHost> host;
    std::optional<std::string> preferred_device;
    bool mute = false;
    // A recording that goes on: its samples and mute stay, and the new stream runs at its rate.
    std::optional<uint32_t> resume_rate;
};

// How often a recording that waits for its sound server to come back looks for it.
constexpr std::chrono::milliseconds RESUME_RETRY{200};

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
      shared_(std::make_shared<Shared>()),
      stream_error_(std::make_shared<std::atomic<bool>>(false)) {}

Recorder::~Recorder() {
    release_stream();
}

namespace {

// Steps 3 to 11 of a start, on whichever thread runs it; the stream and the guard go into the
// attempt.
core::Result<bool> run_start(const StartRequest& request,
                             const std::shared_ptr<Recorder::Shared>& shared,
                             const std::shared_ptr<Samples>& samples,
                             const std::function<bool()>& given_up,
                             const std::shared_ptr<std::atomic<bool>>& stream_error,
                             std::unique_ptr<platform::AudioInputStream>& stream_out,
                             std::optional<OutputMuteGuard>& guard_out, uint32_t& rate_out) {
    platform::AudioHost& host = *request.host;
    std::optional<platform::AudioInputDevice> device;
    bool fell_back = false;
    if (request.preferred_device) {
        LOG.info("尝试使用指定输入设备: '{}'", *request.preferred_device);
        if (auto devices = host.input_devices())
            device = choose_device(*devices, *request.preferred_device, host);
        if (!device) {
            LOG.warn("未找到设备 '{}', 回退到默认设备", *request.preferred_device);
            fell_back = true;
        }
    } else {
        LOG.info("使用系统默认输入设备");
    }
    if (!device)
        device = host.default_input_device();
    if (!device)
        return core::fail("未找到默认输入设备");
    LOG.info("实际使用输入设备: '{}'", device->name.value_or("<unknown>"));
    latency::mark("input device chosen");

    auto config = host.default_input_config(*device);
    if (!config)
        return core::failed(config, "无法获取默认输入配置");
    // The server converts: what comes after joins what came before at the same rate.
    if (request.resume_rate)
        config->sample_rate = *request.resume_rate;

    // A fresh ring before the stream exists: a start that fails from here on shows silence.
    auto ring = std::make_shared<Ring>(RingBuffer(config->sample_rate));
    if (given_up())
        return core::fail("录音已停止");
    {
        std::lock_guard lock(shared->ring_slot_mutex);
        shared->ring = ring;
    }

    if (!is_supported_format(config->format))
        return core::fail("不支持的采样格式: {}", platform::sample_format_name(config->format));

    const platform::SampleFormat format = config->format;
    const uint16_t channels = config->channels;
    // The callbacks keep what they write into alive: the recorder itself may be gone.
    auto on_data =
        [samples, ring, format, channels,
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
    auto on_error = [flag = stream_error, shared](platform::StreamFailure why,
                                                  const std::string& message) {
        LOG.error("录音流错误: {}", message);
        shared->failure.store(static_cast<int>(why), std::memory_order_relaxed);
        flag->store(true, std::memory_order_relaxed);
    };
    auto stream =
        host.build_input_stream(*device, *config, std::move(on_data), std::move(on_error));
    if (!stream)
        return core::failed(stream);
    if (auto started = (*stream)->start(); !started) {
        stream->reset();
        return core::failed(started, "启动输入流失败");
    }
    latency::mark("recording stream started");
    stream_out = std::move(*stream);
    rate_out = config->sample_rate;
    // The stop resamples to 16 kHz: its kernels are worked out while the user speaks.
    if (rate_out != TARGET_RATE)
        core::spawn_detached("resampler-kernels",
                             [rate = rate_out] { SincResampler::prepare(rate); });

    if (request.resume_rate)
        return fell_back;
    guard_out = OutputMuteGuard::activate_if_needed(request.mute, request.host);
    latency::mark("output mute applied");

    // What arrived while the guard was set up belongs to no recording (the ring keeps it).
    {
        std::lock_guard lock(samples->mutex);
        samples->data.clear();
    }
    return fell_back;
}

// Hands a start's outcome to its attempt; given up meanwhile, nobody records, so nothing it
// opened stays open or muted.
void settle_attempt(Recorder::Attempt& attempt, core::Result<bool> outcome,
                    std::unique_ptr<platform::AudioInputStream> stream,
                    std::optional<OutputMuteGuard> guard, uint32_t rate) {
    std::unique_lock lock(attempt.mutex);
    attempt.finished = true;
    if (attempt.given_up) {
        lock.unlock();
        stream.reset();
        if (guard)
            guard->restore();
        attempt.finished_cv.notify_all();
        return;
    }
    attempt.outcome = std::move(outcome);
    attempt.stream = std::move(stream);
    // A recording that goes on keeps the mute it began with.
    if (guard)
        attempt.guard = std::move(guard);
    attempt.rate = rate;
    attempt.finished_cv.notify_all();
}

}  // namespace

core::Status Recorder::start_in_background(const std::optional<std::string>& preferred_device) {
    if (is_recording())
        return core::fail("已在录音中");
    release_stream();
    stream_error_->store(false, std::memory_order_relaxed);
    shared_->failure.store(-1, std::memory_order_relaxed);

    StartRequest request{
        host_, preferred_device,
        output_mute_ == OutputMute::FromSettings &&
            settings::load().audio.auto_mute_output_during_recording.value_or(false),
        std::nullopt};
    auto attempt = std::make_shared<Attempt>();
    attempt_ = attempt;
    // The thread holds what the start writes into: the recorder may be gone when it ends.
    const bool started = core::spawn_detached(
        "recorder-start",
        [request = std::move(request), attempt, shared = shared_, flag = stream_error_] {
            std::unique_ptr<platform::AudioInputStream> stream;
            std::optional<OutputMuteGuard> guard;
            uint32_t rate = 0;
            auto given_up = [&attempt] {
                std::lock_guard lock(attempt->mutex);
                return attempt->given_up;
            };
            core::Result<bool> outcome =
                run_start(request, shared, attempt->samples, given_up, flag, stream, guard, rate);
            settle_attempt(*attempt, std::move(outcome), std::move(stream), std::move(guard), rate);
        });
    // The quit has begun: the start ends here, or whoever waits for it would wait for good.
    if (!started)
        settle_attempt(*attempt, core::fail("录音已停止"), nullptr, std::nullopt, 0);
    return {};
}

core::Status Recorder::resume_in_background(const std::optional<std::string>& preferred_device,
                                            bool until_back) {
    if (!is_recording())
        return core::fail("没有正在进行的录音");
    // The failed stream goes; the recording's samples and its mute pass to the new attempt.
    auto next = std::make_shared<Attempt>();
    std::unique_ptr<platform::AudioInputStream> failed;
    {
        std::lock_guard lock(attempt_->mutex);
        attempt_->given_up = true;
        failed = std::move(attempt_->stream);
        next->guard = std::move(attempt_->guard);
        attempt_->guard.reset();
        next->samples = attempt_->samples;
        if (attempt_->finished && attempt_->rate != 0)
            last_rate_ = attempt_->rate;
    }
    attempt_->finished_cv.notify_all();
    failed.reset();
    // Failed before it was ever known to record: it is a start like any other.
    if (last_rate_ == 0)
        return start_in_background(preferred_device);
    stream_error_->store(false, std::memory_order_relaxed);
    shared_->failure.store(-1, std::memory_order_relaxed);
    attempt_ = next;

    StartRequest request{host_, preferred_device, false, last_rate_};
    const bool started = core::workers().start(
        "recorder-resume", [request = std::move(request), attempt = next, shared = shared_,
                            flag = stream_error_, until_back](std::stop_token stop) {
            auto given_up = [&attempt, &stop] {
                std::lock_guard lock(attempt->mutex);
                return attempt->given_up || stop.stop_requested();
            };
            std::unique_ptr<platform::AudioInputStream> stream;
            std::optional<OutputMuteGuard> none;
            uint32_t rate = 0;
            for (;;) {
                // Asked quietly until the server answers: the start's own lines come once.
                if (!until_back || request.host->default_input_device()) {
                    core::Result<bool> outcome = run_start(request, shared, attempt->samples,
                                                           given_up, flag, stream, none, rate);
                    if (outcome || !until_back || given_up()) {
                        settle_attempt(*attempt, std::move(outcome), std::move(stream),
                                       std::nullopt, rate);
                        return;
                    }
                }
                std::unique_lock lock(attempt->mutex);
                attempt->finished_cv.wait_for(lock, RESUME_RETRY,
                                              [&] { return attempt->given_up; });
                if (attempt->given_up || stop.stop_requested())
                    break;
            }
            settle_attempt(*attempt, core::fail("录音已停止"), nullptr, std::nullopt, 0);
        });
    if (!started)
        settle_attempt(*next, core::fail("录音已停止"), nullptr, std::nullopt, 0);
    return {};
}

core::Result<bool> Recorder::start(const std::optional<std::string>& preferred_device) {
    if (auto begun = start_in_background(preferred_device); !begun)
        return core::failed(begun);
    wait_for_start();
    auto outcome = take_start_outcome();
    if (!outcome)
        return core::fail("录音已停止");
    return std::move(*outcome);
}

void Recorder::wait_for_start() const {
    if (!attempt_)
        return;
    std::unique_lock lock(attempt_->mutex);
    attempt_->finished_cv.wait(lock, [&] { return attempt_->finished; });
}

std::optional<core::Result<bool>> Recorder::take_start_outcome() {
    if (!attempt_)
        return std::nullopt;
    std::lock_guard lock(attempt_->mutex);
    if (!attempt_->finished || !attempt_->outcome)
        return std::nullopt;
    auto outcome = std::move(attempt_->outcome);
    attempt_->outcome.reset();
    if (outcome->has_value())
        last_rate_ = attempt_->rate;
    return outcome;
}

bool Recorder::is_starting() const {
    if (!attempt_)
        return false;
    std::lock_guard lock(attempt_->mutex);
    return !attempt_->finished && !attempt_->given_up;
}

bool Recorder::is_recording() const {
    if (!attempt_)
        return false;
    std::lock_guard lock(attempt_->mutex);
    return !attempt_->given_up && (!attempt_->finished || attempt_->stream != nullptr);
}

uint32_t Recorder::sample_rate() const {
    if (attempt_) {
        std::lock_guard lock(attempt_->mutex);
        if (attempt_->finished && attempt_->stream)
            return attempt_->rate;
    }
    return last_rate_;
}

std::optional<platform::StreamFailure> Recorder::stream_failure() const {
    if (!stream_error())
        return std::nullopt;
    const int why = shared_->failure.load(std::memory_order_relaxed);
    if (why < 0)
        return std::nullopt;
    return static_cast<platform::StreamFailure>(why);
}

void Recorder::release_stream() {
    if (!attempt_)
        return;
    std::unique_ptr<platform::AudioInputStream> stream;
    std::optional<OutputMuteGuard> guard;
    {
        std::lock_guard lock(attempt_->mutex);
        attempt_->given_up = true;
        if (attempt_->finished && attempt_->stream)
            last_rate_ = attempt_->rate;
        stream = std::move(attempt_->stream);
        guard = std::move(attempt_->guard);
        attempt_->guard.reset();
    }
    // A resume that waits for its server ends its wait.
    attempt_->finished_cv.notify_all();
    // Capture stops before the sound comes back.
    stream.reset();
    if (guard)
        guard->restore();
}

core::Result<RawRecording> Recorder::stop_and_take_raw() {
    release_stream();
    std::vector<float> taken;
    if (attempt_) {
        std::lock_guard lock(attempt_->samples->mutex);
        taken = std::exchange(attempt_->samples->data, {});
    }
    if (taken.empty())
        return core::fail("无录音数据");
    return RawRecording{std::move(taken), last_rate_};
}

core::Status Recorder::stop_and_discard() {
    release_stream();
    if (attempt_) {
        std::lock_guard lock(attempt_->samples->mutex);
        attempt_->samples->data.clear();
    }
    return {};
}

std::vector<float> Recorder::get_recent_amplitudes(uint32_t n) const {
    if (n == 0)
        return {};
    std::shared_ptr<Ring> ring = shared_->current_ring();
    std::lock_guard lock(ring->mutex);
    return ring->ring.amplitudes(n);
}

}  // namespace sonvik::recorder

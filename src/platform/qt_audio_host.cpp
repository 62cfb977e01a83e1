/*
 * Captures audio input through Qt Multimedia and asks PulseAudio directly which source is the
 * default. A device is named by its id string and looked up in a fresh listing each time, so one
 * that has gone is simply not found. A capture stream keeps its source, watchdog timer and
 * callbacks on one thread; opening and closing are posted to that thread and waited for. The
 * default-source question uses one libpulse connection for the whole process, where a mutex and
 * condition beside libpulse's own lock put a time limit on waiting.
 */
#include "platform/qt_audio_host.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/thread-mainloop.h>

#include <fmt/format.h>

namespace sonvik::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Ids are compared as whole strings, so a source name from the PulseAudio server works here too.
// An empty result means "not listed right now": callers turn it into an error, a fallback, or a
// disconnect report.
std::optional<QAudioDevice> find_input(const std::string& id) {
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    auto it = std::find_if(inputs.begin(), inputs.end(),
                           [&](const QAudioDevice& d) { return d.id().toStdString() == id; });
    if (it == inputs.end())
        return std::nullopt;
    return *it;
}

// An empty description leaves `name` unset, so a device without a name is not shown with a blank
// one.
AudioInputDevice describe(const QAudioDevice& device) {
    AudioInputDevice described{device.id().toStdString(), std::nullopt};
    const QString name = device.description();
    if (!name.isEmpty())
        described.name = name.toStdString();
    return described;
}

// Anything beyond the four formats becomes Unknown, which to_qt() refuses, so a stream cannot be
// built from it.
SampleFormat from_qt(QAudioFormat::SampleFormat format) {
    switch (format) {
        case QAudioFormat::UInt8:
            return SampleFormat::U8;
        case QAudioFormat::Int16:
            return SampleFormat::I16;
        case QAudioFormat::Int32:
            return SampleFormat::I32;
        case QAudioFormat::Float:
            return SampleFormat::F32;
        default:
            return SampleFormat::Unknown;
    }
}

std::optional<QAudioFormat::SampleFormat> to_qt(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8:
            return QAudioFormat::UInt8;
        case SampleFormat::I16:
            return QAudioFormat::Int16;
        case SampleFormat::I32:
            return QAudioFormat::Int32;
        case SampleFormat::F32:
            return QAudioFormat::Float;
        default:
            return std::nullopt;
    }
}

// One capture: a thread that owns the QAudioSource, so that data is delivered there and
// never waits on the program's main thread.
class QtCaptureStream final : public AudioInputStream {
public:
    // Only stores its arguments; the device is opened by start().
    QtCaptureStream(QAudioDevice device, QAudioFormat format, CaptureCallback on_data,
                    StreamErrorCallback on_error, QtAudioHost::Options options)
        : device_(std::move(device)),
          format_(format),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)),
          options_(options) {}

    // Must not run on the capture thread, so neither callback may destroy the stream: shut_down()
    // waits for that thread, and waiting for oneself deadlocks.
    ~QtCaptureStream() override { shut_down(); }

    core::Status start() override {
        // A non-null thread_ doubles as the "started" mark. shut_down() clears it, so start() may
        // be tried again after a failure.
        if (thread_)
            return core::fail("输入流已启动");
        thread_ = std::make_unique<QThread>();
        thread_->setObjectName("audio-capture");
        // This object has no parent, as moveToThread() demands, and serves as the address of the
        // capture thread: calls and signals aimed at it run there.
        context_ = std::make_unique<QObject>();
        context_->moveToThread(thread_.get());
        thread_->start();
        core::Status opened;
        // Blocking is what makes it valid for the lambda to write to the local `opened`. The call
        // stays queued until the new thread's event loop runs.
        QMetaObject::invokeMethod(
            context_.get(), [&] { opened = open(); }, Qt::BlockingQueuedConnection);
        if (!opened)
            shut_down();
        return opened;
    }

private:
    // On the capture thread.
    core::Status open() {
        // Created here rather than in the constructor, so that the source belongs to the capture
        // thread, the same one as its parent context_.
        source_ = new QAudioSource(device_, format_, context_.get());
        // The size has to be set before start() to take effect. bytesForDuration() takes
        // microseconds: the default 20 ms become 20000, which at 48 kHz, mono, 16 bit gives 48000
        // * 2 * 0.02 = 1920 bytes.
        source_->setBufferSize(static_cast<qsizetype>(
            format_.bytesForDuration(std::chrono::microseconds(options_.capture_buffer).count())));
        QIODevice* io = source_->start();
        if (!io || source_->error() != QAudio::NoError)
            return core::fail("无法打开音频输入 (Qt 错误 {})", static_cast<int>(source_->error()));
        // The silence limit counts from the opening, so a device that never delivers anything is
        // reported as well. Left at its initial value, the time could look long past at the first
        // tick.
        last_data_ = SteadyClock::now();
        QObject::connect(io, &QIODevice::readyRead, context_.get(), [this, io] { read(io); });
        // The error check keeps an ordinary stop from being reported as a failure.
        QObject::connect(source_, &QAudioSource::stateChanged, context_.get(),
                         [this](QAudio::State s) {
                             // On PulseAudio only a dead server gets here; the watchdog covers the
                             // rest.
                             if (s == QAudio::StoppedState && source_->error() != QAudio::NoError)
                                 report(fmt::format("音频系统报告输入流已失效 (Qt 错误 {})",
                                                    static_cast<int>(source_->error())));
                         });
        // A QTimer can only be started on the thread it lives on, hence its creation here.
        watchdog_ = new QTimer(context_.get());
        watchdog_->setInterval(options_.device_poll);
        QObject::connect(watchdog_, &QTimer::timeout, context_.get(), [this] { watch(); });
        watchdog_->start();
        return {};
    }

    void read(QIODevice* io) {
        const QByteArray bytes = io->readAll();
        // An empty read must not refresh last_data_, or signals without data would hide a source
        // that has gone quiet.
        if (bytes.isEmpty())
            return;
        last_data_ = SteadyClock::now();
        // The span points into the local `bytes`, so the callback must copy what it wants to keep.
        // It runs on the capture thread, where a slow callback holds up further reads and the
        // watchdog.
        on_data_(std::as_bytes(std::span(bytes.constData(), static_cast<size_t>(bytes.size()))));
    }

    // The listing is checked first, so an unplugged device gets the more exact message although
    // its data has stopped too. With the default options, silence is noticed at the first 500 ms
    // tick past 3000 ms, so roughly 3 to 3.5 seconds after the last data.
    void watch() {
        if (!find_input(device_.id().toStdString()))
            report("输入设备已断开: " + device_.id().toStdString());
        else if (SteadyClock::now() - last_data_ > options_.silence_limit)
            report("输入设备已停止提供数据");
    }

    // The first cause wins and later ones are dropped. The flag needs no lock because the callers
    // all run on the capture thread. The source stays open after a report; shut_down() closes it.
    void report(const std::string& message) {
        if (reported_)
            return;
        reported_ = true;
        // The state handler is connected before the watchdog is created, hence the null check.
        if (watchdog_)
            watchdog_->stop();
        on_error_(message);
    }

    // Does nothing when the stream never started or is already shut down, so the destructor may
    // follow a failed start().
    void shut_down() {
        if (!thread_)
            return;
        QMetaObject::invokeMethod(
            context_.get(),
            [this] {
                // The source goes before the watchdog: stopping it can emit stateChanged, whose
                // handler may reach report() and use the watchdog. The watchdog is still null if
                // open() failed early, which delete accepts.
                if (source_)
                    source_->stop();
                delete source_;
                source_ = nullptr;
                delete watchdog_;
                watchdog_ = nullptr;
            },
            Qt::BlockingQueuedConnection);
        // The order matters: context_ may be deleted from this thread only once its own thread has
        // finished, and a QThread must not be destroyed while running.
        thread_->quit();
        thread_->wait();
        context_.reset();
        thread_.reset();
    }

    const QAudioDevice device_;
    const QAudioFormat format_;
    const CaptureCallback on_data_;
    const StreamErrorCallback on_error_;
    const QtAudioHost::Options options_;
    std::unique_ptr<QThread> thread_;
    std::unique_ptr<QObject> context_;  // lives on thread_
    // Touched only on the capture thread:
    QAudioSource* source_ = nullptr;
    QTimer* watchdog_ = nullptr;
    SteadyClock::time_point last_data_{};
    bool reported_ = false;
};

}  // namespace

namespace {

// One connection to the sound server for the life of the process, on libpulse's own thread.
// Asking it for the default source is one round trip on an open socket, where a `pactl`
// child cost the press about 90 ms. A connection that broke (the server restarted) is made
// anew at the next question.
class PulseServer {
public:
    static PulseServer& instance() {
        // Never destroyed: its thread may still be tearing down a connection at exit, and the
        // process ending takes care of both.
        static auto* const server = new PulseServer;
        return *server;
    }

    std::optional<std::string> default_source(std::chrono::milliseconds limit) {
        // Without a loop every question gets no answer, and the start is not tried again, since
        // the single instance is constructed once.
        if (!loop_)
            return std::nullopt;
        // Connecting and asking share this one deadline: if connecting takes 300 of 500 ms, 200 ms
        // remain for the answer. Time spent queuing for serial_ counts too.
        const auto deadline = SteadyClock::now() + limit;
        // wait_locked() lets go of libpulse's lock while it sleeps. Without serial_, a second
        // caller could then drop or replace context_ under the first. It is taken before
        // libpulse's lock.
        std::lock_guard serial(serial_);
        pa_threaded_mainloop_lock(loop_);
        const bool ready = connected_locked(deadline);
        std::optional<std::string> name;
        if (ready)
            name = server_info_locked(deadline);
        pa_threaded_mainloop_unlock(loop_);
        return name;
    }

private:
    PulseServer() {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

    // Waits, with libpulse's lock held on entry and exit, until `done` or the deadline.
    // libpulse's own wait has no time limit, hence a timed condition beside it; callbacks
    // only run under that lock, so one that comes after `done` was checked always finds the
    // waiter's generation still current.
    template <typename Done>
    bool wait_locked(SteadyClock::time_point deadline, Done done) {
        // The condition is tested before the clock, so an answer that is already there counts even
        // past the deadline.
        while (!done()) {
            if (SteadyClock::now() >= deadline)
                return false;
            uint64_t seen;
            {
                std::lock_guard lock(signal_mutex_);
                seen = generation_;
            }
            // libpulse's thread needs this lock to run the callbacks being waited for. If one
            // fires right here, generation_ goes from, say, 7 to 8 while `seen` is 7, and the wait
            // below returns at once.
            pa_threaded_mainloop_unlock(loop_);
            {
                std::unique_lock lock(signal_mutex_);
                signalled_.wait_until(lock, deadline, [&] { return generation_ != seen; });
            }
            // Taken only after signal_mutex_ is released: wake() takes signal_mutex_ while
            // libpulse's lock is held, so holding them the other way round here could deadlock.
            pa_threaded_mainloop_lock(loop_);
        }
        return true;
    }

    // Says only that something changed; the waiter checks its own condition again.
    void wake() {
        std::lock_guard lock(signal_mutex_);
        ++generation_;
        signalled_.notify_all();
    }

    bool connected_locked(SteadyClock::time_point deadline) {
        if (context_) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                return true;
            // A failed or terminated context cannot be connected again, so it is dropped and a new
            // one is made below.
            if (!PA_CONTEXT_IS_GOOD(state))
                drop_context_locked();
        }
        if (!context_) {
            context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Sonvik");
            if (!context_)
                return false;
            // Set before connecting, so that no state change is missed.
            pa_context_set_state_callback(
                context_, [](pa_context*, void* self) { static_cast<PulseServer*>(self)->wake(); },
                this);
            // Never starts a server: the desktop's own is the one to ask, or none.
            if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                drop_context_locked();
                return false;
            }
        }
        // Failure ends the wait as well, so an absent server is noticed without using up the whole
        // deadline.
        const bool settled = wait_locked(deadline, [this] {
            const pa_context_state_t state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (settled && pa_context_get_state(context_) == PA_CONTEXT_READY)
            return true;
        // A connection that failed or was too slow is not kept; the next question starts a new
        // one.
        drop_context_locked();
        return false;
    }

    // Needs a non-null context_. The callback is cleared first so that disconnecting does not call
    // back into this object.
    void drop_context_locked() {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    std::optional<std::string> server_info_locked(SteadyClock::time_point deadline) {
        struct Answer {
            PulseServer* self = nullptr;
            bool done = false;
            std::optional<std::string> name;
        } answer;
        answer.self = this;
        pa_operation* op = pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* a = static_cast<Answer*>(data);
                // `info` is null when the request failed. The name is copied because libpulse owns
                // the string only for the duration of the callback, and `done` is set in any case
                // so that the wait ends.
                if (info && info->default_source_name && *info->default_source_name)
                    a->name = info->default_source_name;
                a->done = true;
                a->self->wake();
            },
            &answer);
        if (!op)
            return std::nullopt;
        // Cancelled under the lock, the callback can no longer reach `answer` after this.
        if (!wait_locked(deadline, [&] { return answer.done; }))
            pa_operation_cancel(op);
        // Gives up only this reference to the operation, and is needed after an answer and a
        // cancel alike. After a timeout the name is still unset.
        pa_operation_unref(op);
        return answer.name;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;  // under the loop's lock
    std::mutex serial_;              // one question at a time
    std::mutex signal_mutex_;
    std::condition_variable signalled_;
    uint64_t generation_ = 0;  // under signal_mutex_
};

}  // namespace

std::optional<std::string> server_default_source() {
    return PulseServer::instance().default_source(std::chrono::milliseconds(500));
}

// Having no inputs is a success with an empty list, not an error.
core::Result<std::vector<AudioInputDevice>> QtAudioHost::input_devices() {
    std::vector<AudioInputDevice> devices;
    for (const QAudioDevice& device : QMediaDevices::audioInputs())
        devices.push_back(describe(device));
    return devices;
}

std::optional<AudioInputDevice> QtAudioHost::default_input_device() {
    if (QMediaDevices::audioInputs().isEmpty())
        return std::nullopt;
    // The server's name counts only if Qt lists a source with that id; otherwise Qt's own default
    // is used.
    if (auto name = server_default_source())
        if (auto device = find_input(*name))
            return describe(*device);
    const QAudioDevice fallback = QMediaDevices::defaultAudioInput();
    if (fallback.isNull())
        return std::nullopt;
    return describe(fallback);
}

core::Result<AudioInputConfig> QtAudioHost::default_input_config(const AudioInputDevice& device) {
    auto found = find_input(device.id);
    if (!found)
        return core::fail("输入设备不可用: {}", device.id);
    const QAudioFormat format = found->preferredFormat();
    if (!format.isValid())
        return core::fail("输入设备没有可用的格式: {}", device.id);
    return AudioInputConfig{static_cast<uint32_t>(format.sampleRate()),
                            static_cast<uint16_t>(format.channelCount()),
                            from_qt(format.sampleFormat())};
}

// Looks the device up again, since it may have gone since its config was read. The stream comes
// back unopened, so a format the device refuses shows only at start().
core::Result<std::unique_ptr<AudioInputStream>> QtAudioHost::build_input_stream(
    const AudioInputDevice& device, const AudioInputConfig& config, CaptureCallback on_data,
    StreamErrorCallback on_error) {
    auto found = find_input(device.id);
    if (!found)
        return core::fail("输入设备不可用: {}", device.id);
    auto sample_format = to_qt(config.format);
    if (!sample_format)
        return core::fail("Qt 不支持采样格式 {}", sample_format_name(config.format));
    QAudioFormat format;
    format.setSampleRate(static_cast<int>(config.sample_rate));
    format.setChannelCount(config.channels);
    format.setSampleFormat(*sample_format);
    return std::make_unique<QtCaptureStream>(*found, format, std::move(on_data),
                                             std::move(on_error), options_);
}

}  // namespace sonvik::platform

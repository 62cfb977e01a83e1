#include "platform/linux/pulse_audio_host.h"

#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "logger.h"
#include "platform/linux/pulse_library.h"

namespace sonvik::platform::linux_desktop {

namespace {

const logger::Target LOG{"sonvik::platform"};

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A reconnect starts this soon after a loss, and waits twice as long after each failed try.
constexpr milliseconds FIRST_RETRY{100};
// How often a running stream checks that data still comes.
constexpr milliseconds WATCH_INTERVAL{250};

struct Source {
    std::string name;
    std::string description;
    pa_sample_spec sample{};
    pa_channel_map map{};
    bool monitor = false;
};

struct Sink {
    std::string name;
    bool muted = false;
};

// A wall-clock time `after` from now, as libpulse's timers take it; the timer converts it to
// its monotonic clock when it is made, so the wall clock changing later does not move it.
timeval from_now(milliseconds after) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    const int64_t usec = tv.tv_usec + after.count() * 1000;
    tv.tv_sec += static_cast<time_t>(usec / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return tv;
}

// The recorder takes unsigned 8-bit, 16-bit, 32-bit and float samples; the server converts
// every other format of a source into the nearest of them.
SampleFormat recorder_format(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8:
            return SampleFormat::U8;
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return SampleFormat::I16;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
            return SampleFormat::I32;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            return SampleFormat::F32;
        default:
            return SampleFormat::Unknown;
    }
}

std::optional<pa_sample_format_t> server_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8:
            return PA_SAMPLE_U8;
        case SampleFormat::I16:
            return PA_SAMPLE_S16NE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32NE;
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32NE;
        default:
            return std::nullopt;
    }
}

}  // namespace

// The connection and its thread. Everything below the lock line is touched only with the
// loop's lock held: libpulse runs every callback on its thread with that lock taken.
class PulseAudioHost::Connection {
public:
    Connection(const PulseFunctions& functions, Options options, pa_threaded_mainloop* loop)
        : lib(functions),
          options(options),
          loop(loop),
          api(functions.pa_threaded_mainloop_get_api(loop)) {}

    ~Connection() {
        shutdown();
        lib.pa_threaded_mainloop_free(loop);
    }

    class Lock {
    public:
        explicit Lock(Connection& c) : c_(c) { c_.lib.pa_threaded_mainloop_lock(c_.loop); }
        ~Lock() { c_.lib.pa_threaded_mainloop_unlock(c_.loop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Connection& c_;
    };

    // The loop's lock, unless this is the loop's own thread, where it is held already (the
    // callbacks of set_output_muted and of the output listeners run there).
    class LockUnlessInLoop {
    public:
        explicit LockUnlessInLoop(Connection& c)
            : c_(c), take_(!c.lib.pa_threaded_mainloop_in_thread(c.loop)) {
            if (take_)
                c_.lib.pa_threaded_mainloop_lock(c_.loop);
        }
        ~LockUnlessInLoop() {
            if (take_)
                c_.lib.pa_threaded_mainloop_unlock(c_.loop);
        }
        LockUnlessInLoop(const LockUnlessInLoop&) = delete;
        LockUnlessInLoop& operator=(const LockUnlessInLoop&) = delete;

    private:
        Connection& c_;
        const bool take_;
    };

    // Whether the server is connected and its sources are known; a connection that is being
    // made is waited for, and none at all is tried at once.
    bool ready_locked() {
        if (closed)
            return false;
        if (link == Link::Up)
            return true;
        if (link == Link::Down)
            connect_locked();
        // A server that accepted the socket but does not answer (stopped, hung) is not waited
        // for at every question: only while its attempt is young.
        const auto deadline = attempt_began_ + options.answer_limit;
        wait_locked(deadline, [this] {
            return closed || (link != Link::Connecting && link != Link::Listing);
        });
        return !closed && link == Link::Up;
    }

    // Waits, with the loop's lock held on entry and exit, until `done` or the deadline.
    // libpulse's own wait has no time limit, hence a timed condition beside it; callbacks
    // only run under the loop's lock, so one that comes after `done` was checked always finds
    // the waiter's generation still current.
    template <typename Done>
    bool wait_locked(SteadyClock::time_point deadline, Done done) {
        while (!done()) {
            if (SteadyClock::now() >= deadline)
                return false;
            uint64_t seen;
            {
                std::lock_guard lock(signal_mutex_);
                seen = generation_;
            }
            lib.pa_threaded_mainloop_unlock(loop);
            {
                std::unique_lock lock(signal_mutex_);
                signalled_.wait_until(lock, deadline, [&] { return generation_ != seen; });
            }
            lib.pa_threaded_mainloop_lock(loop);
        }
        return true;
    }

    void wake() {
        std::lock_guard lock(signal_mutex_);
        ++generation_;
        signalled_.notify_all();
    }

    const Source* find_locked(const std::string& name) const {
        auto it = std::find_if(sources.begin(), sources.end(),
                               [&](const Source& s) { return s.name == name; });
        return it == sources.end() ? nullptr : &*it;
    }

    std::string error_text_locked() const {
        return context ? lib.pa_strerror(lib.pa_context_errno(context)) : "no connection";
    }

    void shutdown() {
        std::call_once(shutdown_once_, [this] {
            {
                Lock lock(*this);
                // A mute being put back at the quit is let through first: the user's speakers
                // must not stay muted for a program that is gone.
                if (link == Link::Up)
                    wait_locked(SteadyClock::now() + options.answer_limit,
                                [this] { return pending_mutes_.empty(); });
                closed = true;
                if (retry_) {
                    api->time_free(retry_);
                    retry_ = nullptr;
                }
                // Streams on the connection end here; they see `closed` and stay quiet.
                drop_context_locked();
                forget_server_locked();
                wake();
            }
            lib.pa_threaded_mainloop_stop(loop);
        });
    }

    const PulseFunctions& lib;
    const Options options;
    pa_threaded_mainloop* const loop;
    pa_mainloop_api* const api;

    // ---- under the loop's lock ----
    // Why there is no server to ask: the host was shut down, or none is connected.
    core::Error unavailable_locked() const {
        return core::Error(closed ? "音频系统已关闭" : "无法连接音频服务器");
    }

    enum class Link { Down, Connecting, Listing, Up };
    Link link = Link::Down;
    bool closed = false;
    pa_context* context = nullptr;
    std::vector<Source> sources;  // in the server's order, monitors included
    std::optional<std::string> default_source;
    std::vector<Sink> sinks;
    std::optional<std::string> default_sink;
    std::vector<std::function<void()>> output_listeners;

    // Asks the server to set a sink's mute; `done` runs with the answer, or with the failure
    // when the connection ends first.
    void set_mute_locked(const std::string& sink, bool muted, MuteDone done) {
        if (closed || link != Link::Up || !context) {
            if (done)
                done(core::fail(unavailable_locked()));
            return;
        }
        auto* pending = new PendingMute{this, next_mute_id_++};
        pa_operation* op = lib.pa_context_set_sink_mute_by_name(
            context, sink.c_str(), muted ? 1 : 0, &Connection::on_mute_set, pending);
        if (!op) {
            delete pending;
            if (done)
                done(core::fail("设置静音失败: {}", error_text_locked()));
            return;
        }
        pending_mutes_.emplace(pending->id, MuteRequest{op, pending, std::move(done)});
    }

    void connect_locked() {
        if (retry_) {
            api->time_free(retry_);
            retry_ = nullptr;
        }
        drop_context_locked();
        attempt_began_ = SteadyClock::now();
        context = lib.pa_context_new(api, "Sonvik");
        if (!context) {
            failed_locked("cannot create a client context");
            return;
        }
        lib.pa_context_set_state_callback(context, &Connection::on_context_state, this);
        lib.pa_context_set_subscribe_callback(context, &Connection::on_server_event, this);
        link = Link::Connecting;
        // Never starts a server: the desktop's own is the one to use, or none.
        if (lib.pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 &&
            link == Link::Connecting)
            failed_locked(error_text_locked());
    }

private:
    void drop_context_locked() {
        if (!context)
            return;
        lib.pa_context_set_state_callback(context, nullptr, nullptr);
        lib.pa_context_set_subscribe_callback(context, nullptr, nullptr);
        if (PA_CONTEXT_IS_GOOD(lib.pa_context_get_state(context)))
            lib.pa_context_disconnect(context);
        lib.pa_context_unref(context);
        context = nullptr;
        refreshing_ = 0;
        refresh_again_ = false;
        fail_pending_mutes_locked();
    }

    struct PendingMute {
        Connection* connection;
        uint64_t id;
    };
    struct MuteRequest {
        pa_operation* op;
        PendingMute* pending;
        MuteDone done;
    };

    // A connection that ends takes its questions with it: their callbacks never come, so
    // their askers learn it here.
    void fail_pending_mutes_locked() {
        auto pending = std::exchange(pending_mutes_, {});
        for (auto& [id, request] : pending) {
            lib.pa_operation_cancel(request.op);
            lib.pa_operation_unref(request.op);
            delete request.pending;
            if (request.done)
                request.done(core::fail("与音频服务器的连接已断开"));
        }
    }

    static void on_mute_set(pa_context*, int success, void* data) {
        auto* pending = static_cast<PendingMute*>(data);
        Connection* self = pending->connection;
        auto it = self->pending_mutes_.find(pending->id);
        delete pending;
        if (it == self->pending_mutes_.end())
            return;
        MuteRequest request = std::move(it->second);
        self->pending_mutes_.erase(it);
        self->lib.pa_operation_unref(request.op);
        self->wake();
        if (!request.done)
            return;
        if (success)
            request.done({});
        else
            request.done(core::fail("设置静音失败: {}", self->error_text_locked()));
    }

    // What was known of the server, which is gone.
    void forget_server_locked() {
        link = Link::Down;
        sources.clear();
        default_source.reset();
        sinks.clear();
        default_sink.reset();
    }

    // The context failed or ended. It is kept until the next try makes a new one: this may
    // run inside its own callbacks.
    void failed_locked(const std::string& why) {
        const bool was_up = link == Link::Up;
        forget_server_locked();
        fail_pending_mutes_locked();
        if (!closed) {
            if (was_up)
                LOG.warn("与音频服务器的连接已断开（{}），正在重新连接", why);
            else if (!reported_absent_ && !ever_up_)
                LOG.warn("无法连接音频服务器（{}），将在它可用时自动连接", why);
            reported_absent_ = reported_absent_ || !ever_up_;
            lost_ = lost_ || was_up;
            schedule_retry_locked();
        }
        wake();
    }

    void schedule_retry_locked() {
        if (retry_)
            return;
        const timeval at = from_now(retry_delay_);
        retry_ = api->time_new(api, &at, &Connection::on_retry, this);
        retry_delay_ = std::min(retry_delay_ * 2, options.reconnect_limit);
    }

    void ready_now_locked() {
        link = Link::Listing;
        retry_delay_ = FIRST_RETRY;
        if (pa_operation* op = lib.pa_context_subscribe(
                context,
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SINK |
                                                    PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr))
            lib.pa_operation_unref(op);
        refresh_locked();
    }

    // Asks for the sources and the default one; questions that come while an answer is on
    // its way are answered by one more round once it is in.
    void refresh_locked() {
        if (link != Link::Listing && link != Link::Up)
            return;
        if (refreshing_ > 0) {
            refresh_again_ = true;
            return;
        }
        staged_sources_.clear();
        staged_default_.reset();
        staged_sinks_.clear();
        staged_default_sink_.reset();
        refreshing_ = 3;
        if (pa_operation* op =
                lib.pa_context_get_server_info(context, &Connection::on_server_info, this))
            lib.pa_operation_unref(op);
        else
            --refreshing_;
        if (pa_operation* op =
                lib.pa_context_get_source_info_list(context, &Connection::on_source_info, this))
            lib.pa_operation_unref(op);
        else
            --refreshing_;
        if (pa_operation* op =
                lib.pa_context_get_sink_info_list(context, &Connection::on_sink_info, this))
            lib.pa_operation_unref(op);
        else
            --refreshing_;
        // Both refused: the context is failing, and its state callback says so.
    }

    void part_answered_locked() {
        if (--refreshing_ > 0)
            return;
        sources = std::move(staged_sources_);
        default_source = std::move(staged_default_);
        sinks = std::move(staged_sinks_);
        default_sink = std::move(staged_default_sink_);
        bool announce = std::exchange(outputs_appeared_, false);
        if (link == Link::Listing) {
            announce = true;
            link = Link::Up;
            if (lost_ || reported_absent_)
                LOG.info("已连接音频服务器");
            else
                LOG.debug("已连接音频服务器");
            ever_up_ = true;
            lost_ = false;
            reported_absent_ = false;
        }
        wake();
        if (announce)
            for (const auto& listener : std::vector(output_listeners))
                listener();
        if (std::exchange(refresh_again_, false))
            refresh_locked();
    }

    static void on_context_state(pa_context* c, void* data) {
        auto* self = static_cast<Connection*>(data);
        if (c != self->context)
            return;
        switch (self->lib.pa_context_get_state(c)) {
            case PA_CONTEXT_READY:
                self->ready_now_locked();
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                if (self->link != Link::Down)
                    self->failed_locked(self->error_text_locked());
                break;
            default:
                break;
        }
    }

    static void on_retry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
        auto* self = static_cast<Connection*>(data);
        api->time_free(event);
        self->retry_ = nullptr;
        if (!self->closed)
            self->connect_locked();
    }

    static void on_server_event(pa_context*, pa_subscription_event_type_t type, uint32_t,
                                void* data) {
        auto* self = static_cast<Connection*>(data);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK &&
            (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW)
            self->outputs_appeared_ = true;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK ||
            facility == PA_SUBSCRIPTION_EVENT_SERVER)
            self->refresh_locked();
    }

    static void on_server_info(pa_context*, const pa_server_info* info, void* data) {
        auto* self = static_cast<Connection*>(data);
        if (info && info->default_source_name && *info->default_source_name)
            self->staged_default_ = info->default_source_name;
        if (info && info->default_sink_name && *info->default_sink_name)
            self->staged_default_sink_ = info->default_sink_name;
        self->part_answered_locked();
    }

    static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* self = static_cast<Connection*>(data);
        if (eol != 0) {
            self->part_answered_locked();
            return;
        }
        if (info && info->name)
            self->staged_sinks_.push_back(Sink{info->name, info->mute != 0});
    }

    static void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* self = static_cast<Connection*>(data);
        if (eol != 0) {
            self->part_answered_locked();
            return;
        }
        if (!info || !info->name)
            return;
        self->staged_sources_.push_back(
            Source{info->name, info->description ? info->description : "", info->sample_spec,
                   info->channel_map, info->monitor_of_sink != PA_INVALID_INDEX});
    }

    pa_time_event* retry_ = nullptr;
    milliseconds retry_delay_ = FIRST_RETRY;
    SteadyClock::time_point attempt_began_{};
    int refreshing_ = 0;
    bool refresh_again_ = false;
    std::vector<Source> staged_sources_;
    std::optional<std::string> staged_default_;
    std::vector<Sink> staged_sinks_;
    std::optional<std::string> staged_default_sink_;
    bool outputs_appeared_ = false;
    std::map<uint64_t, MuteRequest> pending_mutes_;
    uint64_t next_mute_id_ = 1;
    bool ever_up_ = false;
    bool lost_ = false;
    bool reported_absent_ = false;
    // ---- end of what the loop's lock guards ----

    std::once_flag shutdown_once_;
    std::mutex signal_mutex_;
    std::condition_variable signalled_;
    uint64_t generation_ = 0;  // under signal_mutex_
};

namespace {

using Connection = PulseAudioHost::Connection;

// One capture stream on the connection. Its callbacks run on the connection's thread with the
// loop's lock held; the destructor takes that lock, so once it returns none runs any more.
class PulseCaptureStream final : public AudioInputStream {
public:
    PulseCaptureStream(std::shared_ptr<Connection> connection, std::string source,
                       pa_sample_spec sample, CaptureCallback on_data, StreamErrorCallback on_error)
        : c_(std::move(connection)),
          source_(std::move(source)),
          sample_(sample),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    ~PulseCaptureStream() override {
        Connection::Lock lock(*c_);
        teardown_locked();
    }

    core::Status start() override {
        Connection::Lock lock(*c_);
        if (stream_)
            return core::fail("输入流已启动");
        if (!c_->lib.pa_sample_spec_valid(&sample_))
            return core::fail("音频服务器不接受这个输入格式");
        const auto deadline = SteadyClock::now() + c_->options.start_limit;
        if (!c_->ready_locked())
            return core::fail(c_->unavailable_locked());

        // The source's own channel order, so the server has nothing to remix.
        pa_channel_map map{};
        const pa_channel_map* use_map = nullptr;
        if (const Source* source = c_->find_locked(source_);
            source && c_->lib.pa_channel_map_compatible(&source->map, &sample_)) {
            map = source->map;
            use_map = &map;
        }
        stream_ = c_->lib.pa_stream_new(c_->context, "Sonvik", &sample_, use_map);
        if (!stream_)
            return core::fail("无法创建输入流: {}", c_->error_text_locked());
        c_->lib.pa_stream_set_state_callback(stream_, &PulseCaptureStream::on_state, this);
        c_->lib.pa_stream_set_read_callback(stream_, &PulseCaptureStream::on_read, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(c_->lib.pa_usec_to_bytes(
            static_cast<pa_usec_t>(c_->options.capture_buffer.count()) * 1000, &sample_));
        // A stream whose source goes away fails instead of being moved to another source, so
        // the recording never goes on from a microphone the user did not choose.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (c_->lib.pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
            std::string why = c_->error_text_locked();
            teardown_locked();
            return core::fail("无法打开输入流: {}", why);
        }
        c_->wait_locked(deadline, [this] {
            return c_->closed || c_->lib.pa_stream_get_state(stream_) != PA_STREAM_CREATING;
        });
        const pa_stream_state_t state = c_->lib.pa_stream_get_state(stream_);
        if (c_->closed || state != PA_STREAM_READY) {
            std::string why = c_->closed                    ? std::string("音频系统已关闭")
                              : state == PA_STREAM_CREATING ? std::string("音频服务器没有应答")
                                                            : c_->error_text_locked();
            teardown_locked();
            return core::fail("无法打开输入流: {}", why);
        }
        last_data_ = SteadyClock::now();
        running_ = true;
        const timeval at = from_now(WATCH_INTERVAL);
        watchdog_ = c_->api->time_new(c_->api, &at, &PulseCaptureStream::on_watch, this);
        return {};
    }

private:
    void teardown_locked() {
        running_ = false;
        if (watchdog_) {
            c_->api->time_free(watchdog_);
            watchdog_ = nullptr;
        }
        if (!stream_)
            return;
        c_->lib.pa_stream_set_state_callback(stream_, nullptr, nullptr);
        c_->lib.pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(c_->lib.pa_stream_get_state(stream_)))
            c_->lib.pa_stream_disconnect(stream_);
        c_->lib.pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // Once per stream, and never for the end the program itself brings about.
    void report_locked(StreamFailure why, const std::string& message) {
        if (reported_ || c_->closed)
            return;
        reported_ = true;
        if (on_error_)
            on_error_(why, message);
    }

    static void on_state(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseCaptureStream*>(data);
        self->c_->wake();
        if (!self->running_)
            return;
        const pa_stream_state_t state = self->c_->lib.pa_stream_get_state(stream);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
            return;
        const bool server_gone =
            !self->c_->context ||
            !PA_CONTEXT_IS_GOOD(self->c_->lib.pa_context_get_state(self->c_->context));
        if (server_gone)
            self->report_locked(StreamFailure::ServerGone, "与音频服务器的连接已断开");
        else
            self->report_locked(StreamFailure::DeviceGone,
                                "输入设备已断开: " + self->c_->error_text_locked());
    }

    static void on_read(pa_stream* stream, size_t, void* data) {
        auto* self = static_cast<PulseCaptureStream*>(data);
        const PulseFunctions& lib = self->c_->lib;
        for (;;) {
            const void* bytes = nullptr;
            size_t size = 0;
            if (lib.pa_stream_peek(stream, &bytes, &size) < 0 || size == 0)
                return;
            // A hole (no data for a stretch) comes as a size without bytes: nothing to hand on.
            if (bytes) {
                self->last_data_ = SteadyClock::now();
                if (self->on_data_)
                    self->on_data_(std::span(static_cast<const std::byte*>(bytes), size));
            }
            lib.pa_stream_drop(stream);
        }
    }

    static void on_watch(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
        auto* self = static_cast<PulseCaptureStream*>(data);
        if (SteadyClock::now() - self->last_data_ > self->c_->options.silence_limit) {
            api->time_free(event);
            self->watchdog_ = nullptr;
            self->report_locked(StreamFailure::Stalled, "输入设备已停止提供数据");
            return;
        }
        const timeval at = from_now(WATCH_INTERVAL);
        api->time_restart(event, &at);
    }

    const std::shared_ptr<Connection> c_;
    const std::string source_;
    const pa_sample_spec sample_;
    const CaptureCallback on_data_;
    const StreamErrorCallback on_error_;
    // Under the loop's lock:
    pa_stream* stream_ = nullptr;
    pa_time_event* watchdog_ = nullptr;
    bool running_ = false;
    bool reported_ = false;
    SteadyClock::time_point last_data_{};
};

std::optional<AudioInputDevice> device_of(const Source& source) {
    if (source.monitor)
        return std::nullopt;
    AudioInputDevice device{source.name, std::nullopt};
    if (!source.description.empty())
        device.name = source.description;
    return device;
}

}  // namespace

core::Result<std::shared_ptr<PulseAudioHost>> PulseAudioHost::create(Options options) {
    const auto& lib = core::load_once<PulseFunctions>();
    if (!lib)
        return core::failed(lib);
    pa_threaded_mainloop* loop = lib->pa_threaded_mainloop_new();
    if (!loop)
        return core::fail("无法创建音频服务器连接的事件循环");
    if (lib->pa_threaded_mainloop_start(loop) < 0) {
        lib->pa_threaded_mainloop_free(loop);
        return core::fail("无法启动音频服务器连接的线程");
    }
    auto connection = std::make_shared<Connection>(*lib, options, loop);
    {
        Connection::Lock lock(*connection);
        connection->connect_locked();
    }
    return std::shared_ptr<PulseAudioHost>(new PulseAudioHost(std::move(connection)));
}

PulseAudioHost::~PulseAudioHost() {
    shutdown();
}

void PulseAudioHost::shutdown() {
    connection_->shutdown();
}

core::Result<std::vector<AudioInputDevice>> PulseAudioHost::input_devices() {
    Connection::Lock lock(*connection_);
    if (!connection_->ready_locked())
        return core::fail(connection_->unavailable_locked());
    std::vector<AudioInputDevice> devices;
    for (const Source& source : connection_->sources)
        if (auto device = device_of(source))
            devices.push_back(std::move(*device));
    return devices;
}

std::optional<AudioInputDevice> PulseAudioHost::default_input_device() {
    Connection::Lock lock(*connection_);
    if (!connection_->ready_locked())
        return std::nullopt;
    const std::vector<Source>& sources = connection_->sources;
    if (connection_->default_source)
        if (const Source* source = connection_->find_locked(*connection_->default_source))
            if (auto device = device_of(*source))
                return device;
    for (const Source& source : sources)
        if (auto device = device_of(source))
            return device;
    return std::nullopt;
}

core::Result<AudioInputConfig> PulseAudioHost::default_input_config(
    const AudioInputDevice& device) {
    Connection::Lock lock(*connection_);
    if (!connection_->ready_locked())
        return core::fail(connection_->unavailable_locked());
    const Source* source = connection_->find_locked(device.id);
    if (!source)
        return core::fail("输入设备不可用: {}", device.id);
    return AudioInputConfig{source->sample.rate, source->sample.channels,
                            recorder_format(source->sample.format)};
}

core::Result<std::unique_ptr<AudioInputStream>> PulseAudioHost::build_input_stream(
    const AudioInputDevice& device, const AudioInputConfig& config, CaptureCallback on_data,
    StreamErrorCallback on_error) {
    auto format = server_format(config.format);
    if (!format)
        return core::fail("音频服务器不支持采样格式 {}", sample_format_name(config.format));
    pa_sample_spec sample{*format, config.sample_rate, static_cast<uint8_t>(config.channels)};
    return std::make_unique<PulseCaptureStream>(connection_, device.id, sample, std::move(on_data),
                                                std::move(on_error));
}

core::Result<OutputDevice> PulseAudioHost::default_output() {
    Connection::Lock lock(*connection_);
    if (!connection_->ready_locked())
        return core::fail(connection_->unavailable_locked());
    if (!connection_->default_sink)
        return core::fail("音频服务器没有默认输出");
    for (const Sink& sink : connection_->sinks)
        if (sink.name == *connection_->default_sink)
            return OutputDevice{sink.name, sink.muted};
    return core::fail("默认输出不可用: {}", *connection_->default_sink);
}

void PulseAudioHost::set_output_muted(const std::string& sink, bool muted, MuteDone done) {
    Connection::LockUnlessInLoop lock(*connection_);
    connection_->set_mute_locked(sink, muted, std::move(done));
}

void PulseAudioHost::on_outputs_appeared(std::function<void()> listener) {
    Connection::LockUnlessInLoop lock(*connection_);
    connection_->output_listeners.push_back(std::move(listener));
}

void install_pulse_audio_host() {
    install_audio_host_factory(
        []() -> core::Result<std::shared_ptr<AudioHost>> { return PulseAudioHost::create(); });
}

}  // namespace sonvik::platform::linux_desktop

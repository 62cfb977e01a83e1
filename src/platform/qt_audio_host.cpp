#include "platform/qt_audio_host.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include <fmt/format.h>

namespace sonvik::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::optional<QAudioDevice> find_input(const std::string& id) {
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    auto it = std::find_if(inputs.begin(), inputs.end(),
                           [&](const QAudioDevice& d) { return d.id().toStdString() == id; });
    if (it == inputs.end())
        return std::nullopt;
    return *it;
}

AudioInputDevice describe(const QAudioDevice& device) {
    AudioInputDevice described{device.id().toStdString(), std::nullopt};
    const QString name = device.description();
    if (!name.isEmpty())
        described.name = name.toStdString();
    return described;
}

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
    QtCaptureStream(QAudioDevice device, QAudioFormat format, CaptureCallback on_data,
                    StreamErrorCallback on_error, QtAudioHost::Options options)
        : device_(std::move(device)),
          format_(format),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)),
          options_(options) {}

    ~QtCaptureStream() override { shut_down(); }

    core::Status start() override {
        if (thread_)
            return core::fail("输入流已启动");
        thread_ = std::make_unique<QThread>();
        thread_->setObjectName("audio-capture");
        context_ = std::make_unique<QObject>();
        context_->moveToThread(thread_.get());
        thread_->start();
        core::Status opened;
        QMetaObject::invokeMethod(
            context_.get(), [&] { opened = open(); }, Qt::BlockingQueuedConnection);
        if (!opened)
            shut_down();
        return opened;
    }

private:
    // On the capture thread.
    core::Status open() {
        source_ = new QAudioSource(device_, format_, context_.get());
        QIODevice* io = source_->start();
        if (!io || source_->error() != QAudio::NoError)
            return core::fail("无法打开音频输入 (Qt 错误 {})", static_cast<int>(source_->error()));
        last_data_ = SteadyClock::now();
        QObject::connect(io, &QIODevice::readyRead, context_.get(), [this, io] { read(io); });
        QObject::connect(source_, &QAudioSource::stateChanged, context_.get(),
                         [this](QAudio::State s) {
                             // On PulseAudio only a dead server gets here; the watchdog covers the
                             // rest.
                             if (s == QAudio::StoppedState && source_->error() != QAudio::NoError)
                                 report(fmt::format("音频系统报告输入流已失效 (Qt 错误 {})",
                                                    static_cast<int>(source_->error())));
                         });
        watchdog_ = new QTimer(context_.get());
        watchdog_->setInterval(options_.device_poll);
        QObject::connect(watchdog_, &QTimer::timeout, context_.get(), [this] { watch(); });
        watchdog_->start();
        return {};
    }

    void read(QIODevice* io) {
        const QByteArray bytes = io->readAll();
        if (bytes.isEmpty())
            return;
        last_data_ = SteadyClock::now();
        on_data_(std::as_bytes(std::span(bytes.constData(), static_cast<size_t>(bytes.size()))));
    }

    void watch() {
        if (!find_input(device_.id().toStdString()))
            report("输入设备已断开: " + device_.id().toStdString());
        else if (SteadyClock::now() - last_data_ > options_.silence_limit)
            report("输入设备已停止提供数据");
    }

    void report(const std::string& message) {
        if (reported_)
            return;
        reported_ = true;
        if (watchdog_)
            watchdog_->stop();
        on_error_(message);
    }

    void shut_down() {
        if (!thread_)
            return;
        QMetaObject::invokeMethod(
            context_.get(),
            [this] {
                if (source_)
                    source_->stop();
                delete source_;
                source_ = nullptr;
                delete watchdog_;
                watchdog_ = nullptr;
            },
            Qt::BlockingQueuedConnection);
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

std::optional<std::string> server_default_source() {
    QProcess pactl;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C");
    pactl.setProcessEnvironment(env);
    pactl.setProcessChannelMode(QProcess::SeparateChannels);
    pactl.start("pactl", {"get-default-source"});
    if (!pactl.waitForStarted(1000))
        return std::nullopt;
    if (!pactl.waitForFinished(1500)) {
        pactl.kill();
        pactl.waitForFinished(500);
        return std::nullopt;
    }
    if (pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0)
        return std::nullopt;
    const QString name = QString::fromUtf8(pactl.readAllStandardOutput()).trimmed();
    if (name.isEmpty())
        return std::nullopt;
    return name.toStdString();
}

core::Result<std::vector<AudioInputDevice>> QtAudioHost::input_devices() {
    std::vector<AudioInputDevice> devices;
    for (const QAudioDevice& device : QMediaDevices::audioInputs())
        devices.push_back(describe(device));
    return devices;
}

std::optional<AudioInputDevice> QtAudioHost::default_input_device() {
    if (QMediaDevices::audioInputs().isEmpty())
        return std::nullopt;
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

std::shared_ptr<AudioHost> default_audio_host() {
    static const std::shared_ptr<AudioHost> host = std::make_shared<QtAudioHost>();
    return host;
}

}  // namespace sonvik::platform

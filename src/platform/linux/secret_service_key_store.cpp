#include "platform/linux/secret_service_key_store.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <qt6keychain/keychain.h>
#include <QByteArrayView>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QThread>

namespace sonvik::platform::linux_desktop {

namespace {

// How long the application's destruction waits for the keychain thread to end.
constexpr int STOP_WAIT_MS = 5'000;

// The one thread every QtKeychain job of the process runs on. QtKeychain queues all jobs in
// a process-wide executor that belongs to the thread of the first job; if that thread ends,
// the executor never hears of finished jobs again and every later job waits forever. Hence
// one thread for the lifetime of the application object rather than one per store.
class KeychainThread {
public:
    static KeychainThread& instance() {
        // Never destroyed, so the post routine finds it whenever the application object goes.
        static auto* const thread = new KeychainThread;
        return *thread;
    }

    // Queues `task` on the keychain thread, starting the thread on first use.
    core::Status post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return core::fail("系统钥匙串不可用: 程序正在退出");
        if (!context_) {
            if (!QCoreApplication::instance())
                return core::fail("系统钥匙串不可用: 尚未创建 Qt 应用对象");
            start();
        }
        if (!QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection))
            return core::fail("系统钥匙串不可用: 无法调度钥匙串操作");
        return {};
    }

private:
    void start() {
        thread_ = new QThread;
        thread_->setObjectName(QStringLiteral("keychain"));
        context_ = new QObject;
        context_->moveToThread(thread_);
        QObject::connect(thread_, &QThread::finished, context_, &QObject::deleteLater);
        thread_->start();
        qAddPostRoutine(&KeychainThread::stop_instance);
    }

    // Runs while the application object is being destroyed.
    static void stop_instance() { instance().stop(); }

    void stop() {
        QThread* thread = nullptr;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            thread = std::exchange(thread_, nullptr);
            context_ = nullptr;
        }
        if (!thread)
            return;
        // Jobs still waiting for a hung keyring are abandoned with the event loop; nobody
        // waits for their answer any more.
        thread->quit();
        if (thread->wait(QDeadlineTimer(STOP_WAIT_MS)))
            delete thread;
        // Otherwise a call inside QtKeychain blocks the thread. Destroying a running QThread
        // would abort the program, so it is left to the end of the process.
    }

    std::mutex mutex_;
    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;  // lives in thread_; the target of queued tasks
    bool stopped_ = false;
};

// Whether a session bus can be reached without starting one. With no address given, the
// D-Bus libraries look for the user bus socket and otherwise autolaunch a bus (a
// `dbus-launch` child, on every call while none is found), which is never this program's
// business; and a bus launched that way on a display may prompt for the keyring forever.
bool session_bus_reachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return !std::string_view(address).starts_with("autolaunch:");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct Reply {
    QKeychain::Error error = QKeychain::NoError;
    QString message;
    QString text;
};

// Shared by the waiting caller and the job, so that a job finishing after its caller gave up
// writes into memory that is still there.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Reply> reply;
};

// Creates a job on the keychain thread, runs it there and waits up to `timeout` for it.
core::Result<Reply> run_job(std::function<QKeychain::Job*()> make_job,
                            std::chrono::milliseconds timeout) {
    if (!session_bus_reachable())
        return core::fail("系统钥匙串不可用: 没有 D-Bus 会话总线");
    auto pending = std::make_shared<Pending>();
    auto posted = KeychainThread::instance().post([pending, make_job = std::move(make_job)] {
        QKeychain::Job* job = make_job();
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        QObject::connect(job, &QKeychain::Job::finished, job, [pending](QKeychain::Job* job) {
            Reply reply{job->error(), job->errorString(), {}};
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job))
                reply.text = read->textData();
            std::lock_guard lock(pending->mutex);
            pending->reply = std::move(reply);
            pending->done.notify_all();
        });
        job->start();
    });
    if (!posted)
        return core::failed(posted);

    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, timeout, [&] { return pending->reply.has_value(); }))
        return core::fail("系统钥匙串没有响应");
    return std::move(*pending->reply);
}

std::unexpected<core::Error> unavailable(const Reply& reply) {
    if (reply.message.isEmpty())
        return core::fail("系统钥匙串不可用: 错误 {}", static_cast<int>(reply.error));
    return core::fail("系统钥匙串不可用: {}", reply.message.toStdString());
}

QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

core::Result<std::optional<std::string>> SecretServiceKeyStore::read(std::string_view account) {
    auto reply = run_job(
        [service = to_qstring(service_), key = to_qstring(account)] {
            auto* job = new QKeychain::ReadPasswordJob(service);
            job->setKey(key);
            return job;
        },
        timeout_);
    if (!reply)
        return core::failed(reply);
    if (reply->error == QKeychain::EntryNotFound)
        return std::optional<std::string>();
    if (reply->error != QKeychain::NoError)
        return unavailable(*reply);
    return std::optional<std::string>(reply->text.toStdString());
}

core::Status SecretServiceKeyStore::write(std::string_view account, std::string_view secret) {
    const QByteArrayView bytes(secret.data(), static_cast<qsizetype>(secret.size()));
    if (!bytes.isValidUtf8() || secret.find('\0') != std::string_view::npos)
        return core::fail("钥匙串只能保存不含空字符的 UTF-8 文本");

    auto reply = run_job(
        [service = to_qstring(service_), key = to_qstring(account), text = to_qstring(secret)] {
            auto* job = new QKeychain::WritePasswordJob(service);
            job->setKey(key);
            job->setTextData(text);
            return job;
        },
        timeout_);
    if (!reply)
        return core::failed(reply);
    if (reply->error != QKeychain::NoError)
        return unavailable(*reply);
    return {};
}

core::Status SecretServiceKeyStore::remove(std::string_view account) {
    auto reply = run_job(
        [service = to_qstring(service_), key = to_qstring(account)] {
            auto* job = new QKeychain::DeletePasswordJob(service);
            job->setKey(key);
            return job;
        },
        timeout_);
    if (!reply)
        return core::failed(reply);
    if (reply->error != QKeychain::NoError && reply->error != QKeychain::EntryNotFound)
        return unavailable(*reply);
    return {};
}

}  // namespace sonvik::platform::linux_desktop

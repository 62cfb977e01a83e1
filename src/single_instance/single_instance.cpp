#include "single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <fmt/format.h>

#include "logger.h"

namespace sonvik::single_instance {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const logger::Target LOG{"sonvik::single_instance"};
constexpr char REPLY[] = "ok\n";

// Ours alone: a real folder (not a link to one), of this user, that nobody else may enter.
core::Status check_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return core::fail("无法读取运行目录 {}: {}", dir.string(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return core::fail("运行目录 {} 不是文件夹", dir.string());
    if (st.st_uid != ::getuid()) return core::fail("运行目录 {} 不属于当前用户", dir.string());
    if (st.st_mode & 077) return core::fail("运行目录 {} 对其他用户开放", dir.string());
    return {};
}

bool same_user(int fd) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

core::Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path)
        return core::fail("套接字路径过长: {}", path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

core::Result<core::UniqueFd> listen_at(const fs::path& path) {
    auto address = socket_address(path);
    if (!address) return std::unexpected(address.error());
    // A socket file left by a copy that was killed has no listener: the lock says it is ours.
    ::unlink(path.c_str());
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return core::fail("创建套接字失败: {}", std::strerror(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(fd.get(), 8) != 0)
        return core::fail("监听 {} 失败: {}", path.string(), std::strerror(errno));
    return fd;
}

// The running copy's socket, or an invalid descriptor while there is none to connect to.
core::UniqueFd connect_to(const fs::path& path) {
    auto address = socket_address(path);
    if (!address) return {};
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return {};
    if (!same_user(fd.get())) return {};
    return fd;
}

// Whether the running copy confirmed the request before the deadline.
bool await_reply(int fd, Clock::time_point deadline) {
    std::string got;
    while (got.size() < sizeof REPLY - 1) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[8];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got.starts_with(REPLY);
}

Claim failed(std::string error) {
    Claim claim;
    claim.error = std::move(error);
    return claim;
}

}  // namespace

core::Result<fs::path> runtime_dir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
        if (check_private_dir(xdg)) return fs::path(xdg);
    }
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = fs::path(tmp && *tmp == '/' ? tmp : "/tmp") /
                   ("sonvik-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return core::fail("无法创建运行目录 {}: {}", dir.string(), std::strerror(errno));
    if (auto checked = check_private_dir(dir); !checked) return std::unexpected(checked.error());
    return dir;
}

Instance::Instance(core::UniqueFd lock, core::UniqueFd listener)
    : lock_(std::move(lock)), listener_(std::move(listener)) {}

Instance::~Instance() {
    delete notifier_.data();
}

void Instance::serve(std::function<void()> activate) {
    activate_ = std::move(activate);
    if (!listener_ || notifier_ || !QCoreApplication::instance()) return;
    notifier_ = new QSocketNotifier(listener_.get(), QSocketNotifier::Read,
                                    QCoreApplication::instance());
    QObject::connect(notifier_.data(), &QSocketNotifier::activated, notifier_.data(),
                     [this] { accept_pending(); });
}

void Instance::accept_pending() {
    for (;;) {
        core::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR) continue;
            return;  // nothing more waiting
        }
        if (!same_user(client.get())) continue;
        // The later copy may have stopped waiting; its request stands all the same.
        [[maybe_unused]] ssize_t sent =
            ::send(client.get(), REPLY, sizeof REPLY - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        LOG.info("Sonvik 被再次启动，打开设置窗口");
        if (activate_)
            QMetaObject::invokeMethod(QCoreApplication::instance(), activate_,
                                      Qt::QueuedConnection);
    }
}

Claim claim(const fs::path& dir, std::chrono::milliseconds wait) {
    const fs::path lock_path = dir / "sonvik.lock";
    const fs::path socket_path = dir / "sonvik.sock";
    core::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return failed(fmt::format("无法打开 {}: {}", lock_path.string(), std::strerror(errno)));

    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        // The lock goes when its holder ends, however it ends.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto listener = listen_at(socket_path);
            Claim mine;
            if (!listener) mine.error = listener.error().chain();
            mine.instance = std::make_unique<Instance>(
                std::move(lock), listener ? std::move(*listener) : core::UniqueFd());
            return mine;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return failed(fmt::format("无法锁定 {}: {}", lock_path.string(), std::strerror(errno)));
        if (core::UniqueFd running = connect_to(socket_path)) {
            Claim handed;
            handed.handed_over = true;
            handed.confirmed = await_reply(running.get(), deadline);
            return handed;
        }
        // The holder is still starting and does not listen yet, or it is ending.
        if (Clock::now() >= deadline) return failed("另一个 Sonvik 正在运行，但无法与它通信");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::unique_ptr<Instance> claim_or_exit() {
    auto dir = runtime_dir();
    if (!dir) {
        std::fprintf(stderr, "无法确认 Sonvik 是否已在运行: %s\n", dir.error().chain().c_str());
        return nullptr;
    }
    Claim claimed = claim(*dir);
    if (claimed.instance) {
        if (!claimed.error.empty())
            std::fprintf(stderr, "再次启动时将无法打开本窗口: %s\n", claimed.error.c_str());
        return std::move(claimed.instance);
    }
    if (claimed.handed_over) {
        std::fputs(claimed.confirmed ? "Sonvik 已在运行，已打开它的设置窗口\n"
                                     : "Sonvik 已在运行，它将在启动完成后打开设置窗口\n",
                   stderr);
        std::exit(EXIT_SUCCESS);
    }
    std::fprintf(stderr, "%s\n", claimed.error.c_str());
    std::exit(EXIT_FAILURE);
}

}  // namespace sonvik::single_instance

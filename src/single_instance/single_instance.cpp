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
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include "logger.h"

namespace sonvik::single_instance {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const logger::Target LOG{"sonvik::single_instance"};
// The running copy's answer: "ok", a space, the display its windows open on, a new line.
constexpr char REPLY[] = "ok";
constexpr size_t LONGEST_REPLY = 256;

// Ours alone: a real folder (not a link to one), of this user, that nobody else may enter.
core::Status check_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return core::fail("无法读取运行目录 {}: {}", dir.string(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return core::fail("运行目录 {} 不是文件夹", dir.string());
    if (st.st_uid != ::getuid())
        return core::fail("运行目录 {} 不属于当前用户", dir.string());
    if (st.st_mode & 077)
        return core::fail("运行目录 {} 对其他用户开放", dir.string());
    return {};
}

// The process at the other end of a local socket, when it is of this user.
std::optional<pid_t> same_user_peer(int fd) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != ::getuid())
        return std::nullopt;
    return cred.pid;
}

bool same_user(int fd) {
    return same_user_peer(fd).has_value();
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
    if (!address)
        return core::failed(address);
    // A socket file left by a copy that was killed has no listener: the lock says it is ours.
    ::unlink(path.c_str());
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return core::fail("创建套接字失败: {}", std::strerror(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(fd.get(), 8) != 0)
        return core::fail("监听 {} 失败: {}", path.string(), std::strerror(errno));
    return fd;
}

// The running copy's socket, or an invalid descriptor while there is none to connect to.
core::UniqueFd connect_to(const fs::path& path) {
    auto address = socket_address(path);
    if (!address)
        return {};
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return {};
    if (!same_user(fd.get()))
        return {};
    return fd;
}

// The display the running copy named in its confirmation, when it confirmed the request
// before the deadline. Only printable ASCII of it is kept: it is shown to the user.
// The running copy's answer: the display it named, or none when the deadline passed first or
// the copy closed the connection without one (`closed`: it is ending).
std::optional<std::string> await_reply(int fd, Clock::time_point deadline, bool* closed = nullptr) {
    std::string got;
    while (!got.ends_with('\n')) {
        if (got.size() > LONGEST_REPLY)
            return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[64];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (closed && got.empty())
                *closed = true;
            return std::nullopt;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    got.pop_back();
    std::string_view line = got;
    if (!line.starts_with(REPLY))
        return std::nullopt;
    line.remove_prefix(sizeof REPLY - 1);
    if (line.starts_with(' '))
        line.remove_prefix(1);
    std::string display;
    for (char c : line)
        if (c > ' ' && c < 0x7f)
            display += c;
    return display;
}

Claim failed(std::string error) {
    Claim claim;
    claim.error = std::move(error);
    return claim;
}

Claim alone(std::string error) {
    Claim claim = failed(std::move(error));
    claim.alone = true;
    return claim;
}

// Whether what lies at `path` can be the lock: a regular file of this user.
bool usable_lock(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

// Moves what is at `path` aside, next to it, under a name nothing else has; the new name.
std::optional<fs::path> move_aside(const fs::path& path) {
    for (int n = 1; n <= 100; ++n) {
        const fs::path aside = fmt::format("{}.moved-{}", path.string(), n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// The lock file, made anew in place of anything else found under its name (a link, a
// socket, a file of another user, a folder), which `replaced` then tells of. The folder is
// this user's alone, so none of them is anybody else's to keep; a folder with something
// inside is moved aside rather than emptied. What can be neither removed nor moved fails
// with ErrorKind::Taken.
core::Result<core::UniqueFd> open_lock(const fs::path& path, std::string& replaced) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !usable_lock(st)) {
        const bool removed =
            S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) == 0 : ::unlink(path.c_str()) == 0;
        if (removed || errno == ENOENT) {
            replaced = fmt::format("{} 不是本用户的普通文件，已替换", path.string());
        } else if (auto aside = S_ISDIR(st.st_mode) && (errno == ENOTEMPTY || errno == EEXIST)
                                    ? move_aside(path)
                                    : std::nullopt) {
            replaced = fmt::format("{} 是一个文件夹，已移到 {}", path.string(), aside->string());
        } else {
            return core::fail(core::os_error(fmt::format("{} 无法替换", path.string()))
                                  .kind(core::ErrorKind::Taken));
        }
    }
    core::UniqueFd lock(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!lock)
        return core::fail("无法打开 {}: {}", path.string(), std::strerror(errno));
    // Something put in its place between the look and the opening.
    if (::fstat(lock.get(), &st) != 0 || !usable_lock(st))
        return core::fail("{} 不是本用户的普通文件", path.string());
    return lock;
}

}  // namespace

core::Result<fs::path> runtime_dir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
        if (check_private_dir(xdg))
            return fs::path(xdg);
    }
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir =
        fs::path(tmp && *tmp == '/' ? tmp : "/tmp") / ("sonvik-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return core::fail("无法创建运行目录 {}: {}", dir.string(), std::strerror(errno));
    if (auto checked = check_private_dir(dir); !checked)
        return core::failed(checked);
    return dir;
}

Instance::Instance(core::UniqueFd lock, core::UniqueFd listener)
    : lock_(std::move(lock)), listener_(std::move(listener)) {}

Instance::~Instance() {
    delete notifier_.data();
}

void Instance::stop_serving() {
    delete notifier_.data();
    listener_.reset();
}

void Instance::serve(std::function<void()> activate, std::string display) {
    activate_ = std::move(activate);
    reply_ = fmt::format("{} {}\n", REPLY, display);
    if (!listener_ || notifier_ || !QCoreApplication::instance())
        return;
    notifier_ =
        new QSocketNotifier(listener_.get(), QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier_.data(), &QSocketNotifier::activated, notifier_.data(),
                     [this] { accept_pending(); });
}

void Instance::accept_pending() {
    for (;;) {
        core::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR)
                continue;
            return;  // nothing more waiting
        }
        if (!same_user(client.get()))
            continue;
        // The later copy may have stopped waiting; its request stands all the same.
        [[maybe_unused]] ssize_t sent =
            ::send(client.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Any program of this user can connect as often as it likes.
        LOG.info_limited(restarts_, "Sonvik 被再次启动，显示它的窗口");
        // Requests that arrive before the window was shown are all answered by showing it once.
        if (activate_ && !activation_queued_->exchange(true))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [activate = activate_, queued = activation_queued_] {
                    queued->store(false);
                    activate();
                },
                Qt::QueuedConnection);
    }
}

Claim claim(const fs::path& dir, std::chrono::milliseconds wait) {
    const fs::path lock_path = dir / "sonvik.lock";
    const fs::path socket_path = dir / "sonvik.sock";
    std::string replaced;
    auto opened = open_lock(lock_path, replaced);
    if (!opened && opened.error().kind() == core::ErrorKind::Taken) {
        // Without a lock nothing tells whether another copy runs, except one that answers.
        if (core::UniqueFd running = connect_to(socket_path)) {
            Claim handed;
            handed.handed_over = true;
            handed.running_pid = same_user_peer(running.get()).value_or(0);
            if (auto display = await_reply(running.get(), Clock::now() + wait)) {
                handed.confirmed = true;
                handed.display = std::move(*display);
            }
            return handed;
        }
        Claim refused =
            failed(fmt::format("无法确认是否已有 Sonvik 在运行，为免同时运行两个 "
                               "Sonvik，本次不启动: {}。请移走它后再启动",
                               opened.error().chain()));
        refused.refused = true;
        return refused;
    }
    if (!opened)
        return alone(opened.error().chain());
    core::UniqueFd lock = std::move(*opened);

    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        // The lock goes when its holder ends, however it ends.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto listener = listen_at(socket_path);
            Claim mine;
            mine.replaced = std::move(replaced);
            if (!listener)
                mine.error = listener.error().chain();
            mine.instance = std::make_unique<Instance>(
                std::move(lock), listener ? std::move(*listener) : core::UniqueFd());
            return mine;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return alone(fmt::format("无法锁定 {}: {}", lock_path.string(), std::strerror(errno)));
        if (core::UniqueFd running = connect_to(socket_path)) {
            Claim handed;
            handed.handed_over = true;
            handed.running_pid = same_user_peer(running.get()).value_or(0);
            bool closed = false;
            if (auto display = await_reply(running.get(), deadline, &closed)) {
                handed.confirmed = true;
                handed.display = std::move(*display);
                return handed;
            }
            // A copy that is quitting stops listening: its lock is soon free for this one.
            if (!closed || Clock::now() >= deadline)
                return handed;
        }
        // The holder is still starting and does not listen yet, or it is ending.
        if (Clock::now() >= deadline)
            return failed("另一个 Sonvik 正在运行，但无法与它通信");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string handed_over_message(const Claim& claim, const std::optional<std::string>& here) {
    // The request waits in the running copy's queue all the same.
    if (!claim.confirmed)
        return claim.running_pid > 0 ? fmt::format(
                                           "另一个 Sonvik 正在运行（进程 {}），但它暂时没有响应；"
                                           "请求没有丢失，它恢复响应后会打开窗口",
                                           claim.running_pid)
                                     : std::string(
                                           "另一个 Sonvik 正在运行，但它暂时没有响应；"
                                           "请求没有丢失，它恢复响应后会打开窗口");
    if (!claim.display.empty() && claim.display != here.value_or(""))
        return fmt::format("Sonvik 已在运行，已在显示 {} 上打开它的窗口", claim.display);
    return "Sonvik 已在运行，已打开它的窗口";
}

std::unique_ptr<Instance> claim_or_exit() {
    auto dir = runtime_dir();
    if (!dir) {
        std::fprintf(stderr, "无法确认 Sonvik 是否已在运行: %s\n", dir.error().chain().c_str());
        return nullptr;
    }
    Claim claimed = claim(*dir);
    if (claimed.instance) {
        if (!claimed.replaced.empty())
            std::fprintf(stderr, "%s\n", claimed.replaced.c_str());
        if (!claimed.error.empty())
            std::fprintf(stderr, "再次启动时将无法打开本窗口: %s\n", claimed.error.c_str());
        return std::move(claimed.instance);
    }
    if (claimed.alone) {
        std::fprintf(stderr, "无法确认 Sonvik 是否已在运行: %s\n", claimed.error.c_str());
        return nullptr;
    }
    if (claimed.handed_over) {
        const char* display = std::getenv("DISPLAY");
        const std::string message = handed_over_message(
            claimed, display ? std::optional<std::string>(display) : std::nullopt);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::exit(claimed.confirmed ? EXIT_SUCCESS : EXIT_FAILURE);
    }
    std::fprintf(stderr, "%s\n", claimed.error.c_str());
    std::exit(EXIT_FAILURE);
}

}  // namespace sonvik::single_instance

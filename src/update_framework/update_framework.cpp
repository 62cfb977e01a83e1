/*
 * Updates an installed copy: it finds a newer release in a signed feed, downloads the package,
 * unpacks it beside the running version and leaves the switch to a helper program.
 * new_update_manager gives out a manager only when the program runs from the installed layout. The
 * Release that check returns is then passed to download and to apply_and_restart, in that order.
 * Both work under a lock on update.lock, which a failure gives up and a success keeps until the
 * process ends. run_startup_hooks takes the same lock at the start of the program and clears away
 * older versions after an update.
 */
#include "update_framework/update_framework.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "core/child_environment.h"
#include "core/json_limits.h"
#include "core/spawn.h"
#include "core/unique_fd.h"
#include "logger.h"
#include "net/download.h"
#include "net/http_client.h"
#include "resource_path.h"
#include "update_framework/extract.h"
#include "update_framework/feed.h"

namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT {

namespace fs = std::filesystem;

namespace {

#if defined(SONVIK_UPDATE_TESTING) && SONVIK_UPDATE_TESTING
constexpr bool TESTING_BUILD = true;
#else
constexpr bool TESTING_BUILD = false;
#endif

constexpr const char* PLATFORM = "linux-x86_64";
// 1 MiB. The signature is fetched with the same request settings, so the limit holds for it as
// well.
constexpr std::uint64_t MAX_FEED_BYTES = 1 << 20;
// How long an orderly quit may take once the helper has been started, before the process is ended
// by force.
constexpr auto WATCHDOG = std::chrono::seconds(5);

const logger::Target LOG{"sonvik::update_framework"};

// Up to two keys, so a new key can be shipped before the feed is signed with it.
std::vector<PublicKey> built_in_keys() {
    std::vector<PublicKey> keys;
    std::string_view list = SONVIK_UPDATE_PUBLIC_KEYS;
    while (!list.empty() && keys.size() < 2) {
        // A comma, semicolon or space ends an entry. Two separators in a row, as in ", ", give an
        // empty entry, which the length check below skips. Skipped entries do not count towards
        // the two keys.
        const size_t comma = list.find_first_of(",; ");
        std::string_view hex = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (hex.size() != 64)
            continue;
        PublicKey key{};
        bool ok = true;
        // Two digits make one byte: "1f" gives 1, then 1 << 4 | 15 = 31. A character that is no
        // hex digit clears `ok`, which ends the loop after this byte and drops the whole key.
        for (size_t i = 0; i < key.size() && ok; ++i) {
            unsigned value = 0;
            for (char c : hex.substr(i * 2, 2)) {
                value <<= 4;
                if (c >= '0' && c <= '9')
                    value |= static_cast<unsigned>(c - '0');
                else if (c >= 'a' && c <= 'f')
                    value |= static_cast<unsigned>(c - 'a' + 10);
                else if (c >= 'A' && c <= 'F')
                    value |= static_cast<unsigned>(c - 'A' + 10);
                else
                    ok = false;
            }
            key[i] = static_cast<unsigned char>(value);
        }
        if (ok)
            keys.push_back(key);
    }
    return keys;
}

// A key from the config replaces the built-in ones and is not added to them, so a testing build
// given one accepts no other signature.
std::vector<PublicKey> trusted_keys(const UpdateConfig& config) {
    if (TESTING_BUILD && config.pubkey)
        return {*config.pubkey};
    return built_in_keys();
}

std::optional<fs::path> running_executable(const UpdateConfig& config) {
    if (TESTING_BUILD && config.executable)
        return config.executable;
    std::error_code ec;
    // The kernel's link names the file this process was started from. Once that file has been
    // deleted the name ends in " (deleted)", and the comparison with the installed path fails.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return exe;
}

// Both paths are resolved through their links before they are compared, which needs both to exist:
// a missing one gives false, not an error.
bool same_file_path(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    return !ea && !eb && ca == cb;
}

// The channel named by install.json; only a short lower-case name, since it becomes part of
// the feed's address.
core::Result<std::string> read_channel(const fs::path& root) {
    std::ifstream in(root / "install.json", std::ios::binary);
    if (!in)
        return core::fail("install.json 不存在");
    std::stringstream buffer;
    buffer << in.rdbuf();
    // at() throws for a missing field and get() for one of the wrong type, so both end up in the
    // catch below as a parse error.
    try {
        auto parsed = core::parse_json<nlohmann::json>(buffer.str());
        if (!parsed)
            return core::failed(parsed, "install.json 解析失败");
        const nlohmann::json doc = std::move(*parsed);
        const std::string channel = doc.at("channel").get<std::string>();
        if (doc.at("layout").get<int>() != 1)
            return core::fail("install.json 布局不受支持");
        if (channel.empty() || channel.size() > 32)
            return core::fail("install.json 渠道无效");
        // With no slash or dot allowed, the name stays a single part of the feed's address and
        // cannot lead to another folder.
        for (char c : channel)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
                return core::fail("install.json 渠道无效");
        return channel;
    } catch (const std::exception& e) {
        return core::fail(core::Error(e.what()).context("install.json 解析失败"));
    }
}

// The running copy is R/versions/<version>/bin/sonvik of a root the user may write.
core::Status check_installed(const UpdateConfig& config) {
    // Checked before anything else because the version becomes a folder name in the paths below.
    if (!parse_version(config.version))
        return core::fail("版本号无效: {}", config.version);
    auto exe = running_executable(config);
    if (!exe)
        return core::fail("无法确定程序路径");
    // A build started from another folder stops here, even when an installed copy exists as well.
    if (!same_file_path(*exe, config.root / "versions" / config.version / "bin" / "sonvik"))
        return core::fail("不是安装的发布版");
    std::error_code ec;
    if (!fs::is_regular_file(config.root / "install.json", ec))
        return core::fail("install.json 不存在");
    // Both folders are written during an update: the root takes the lock file and the packages
    // folder, and versions takes the unpacked release. Finding out here avoids a failure after the
    // download.
    if (::access(config.root.c_str(), W_OK) != 0 ||
        ::access((config.root / "versions").c_str(), W_OK) != 0)
        return core::fail("安装目录不可写");
    return {};
}

// Wall-clock time since the Unix epoch, since it is compared with the feed's expires_at. A steady
// clock would have no relation to that value.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The feed address is joined with a slash, so one at its end would be doubled.
std::string without_trailing_slashes(std::string url) {
    while (url.ends_with('/'))
        url.pop_back();
    return url;
}

// Made new in the folder itself, reached through its own descriptor: whatever lies in the
// marker's place (a package never brings one) is not followed and not overwritten.
core::Status write_complete_marker(const fs::path& folder) {
    core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return core::fail("无法打开 {}: {}", folder.string(), std::strerror(errno));
    // The file stays empty: that it exists is the whole message.
    core::UniqueFd fd(::openat(dir.get(), COMPLETE_MARKER,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return core::fail("无法写入 {}: {}", (folder / COMPLETE_MARKER).string(),
                          std::strerror(errno));
    return {};
}

// Removes `path` and all below it, without following links. A folder that an older version
// left closed to its owner is opened first, since it could not be emptied otherwise.
core::Status remove_tree(const fs::path& path) {
    // The plain removal comes first and is usually enough. A path that does not exist counts as
    // removed, so callers need not test for it.
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec)
        return {};
    // A list of folders still to visit, instead of recursion. Each one is opened before it is
    // listed, so its subfolders can be found and opened in their turn.
    std::vector<fs::path> folders{path};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        struct stat st {};
        // lstat looks at the entry itself. chmod would follow a link and change a folder
        // elsewhere, so anything but a real folder is passed over, as is a folder of another user,
        // whose mode this process normally may not change.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
        std::error_code listing;
        for (const auto& entry : fs::directory_iterator(folder, listing))
            if (entry.is_directory(listing) && !entry.is_symlink(listing))
                folders.push_back(entry.path());
    }
    ec.clear();
    // This second try decides the result; errors met while opening folders are left for it to
    // report.
    fs::remove_all(path, ec);
    if (ec)
        return core::fail(
            core::Error(ec.message()).context(fmt::format("无法清理 {}", path.string())));
    return {};
}

// A clean-up that failed leaves a folder that will be in the way of the next try.
core::Status report_clean_up(core::Status cleaned) {
    // The status is logged and handed back unchanged, so a call can be wrapped around remove_tree
    // inside a condition.
    if (!cleaned)
        LOG.warn("{}", cleaned.error().chain());
    return cleaned;
}

// Regular and executable by the user: what the helper will exec after the switch.
bool runnable(const fs::path& path) {
    struct stat st {};
    // lstat again, so a symbolic link is refused even when it points to a good executable.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Carries one update from feed to restart. The lock is the one member its methods reassign; the
// config, channel and keys stay as they were given. check takes no lock, so it can run while
// another copy is updating.
class FeedUpdateManager final : public UpdateManager {
public:
    FeedUpdateManager(UpdateConfig config, std::string channel, std::vector<PublicKey> keys)
        : config_(std::move(config)), channel_(std::move(channel)), keys_(std::move(keys)) {}

    core::Result<std::optional<Release>> check() override {
        auto result = check_feed();
        if (!result)
            LOG.debug("检查更新失败: {}", result.error().chain());
        else if (*result)
            LOG.debug("发现新版本: {} (当前 {})", (*result)->version, config_.version);
        else
            LOG.debug("没有更新的版本 (当前 {})", config_.version);
        return result;
    }

    // The lock taken here is held through the unpack and the switch, until the process ends:
    // a second copy updating meanwhile would share the .part file and the staging folder.
    core::Status download(const Release& release, core::Sender<std::int16_t> progress) override {
        core::Status done = hold_update_lock();
        if (done)
            done = fetch_package(release, progress);
        if (!done) {
            // Giving the lock up after a failure lets another copy update, or this one try again.
            lock_.reset();
            LOG.debug("下载更新包失败: {}", done.error().chain());
        }
        return done;
    }

    // Returns only when something failed; on success apply holds the caller until the process
    // ends. It should therefore run outside the UI thread: there it would block the event loop,
    // the queued quit would not run, and the watchdog would have to end the process.
    core::Error apply_and_restart(const Release& release) override {
        // Does nothing when download already took the lock. It takes the lock itself when the
        // package is there from an earlier run.
        core::Status locked = hold_update_lock();
        core::Error error = locked ? apply(release) : std::move(locked.error());
        lock_.reset();
        LOG.debug("安装更新失败: {}", error.chain());
        return error;
    }

private:
    core::Status hold_update_lock() {
        // flock ties a lock to one opening of the file, so opening it again would make this
        // process collide with its own lock and report another update.
        if (lock_)
            return {};
        const fs::path path = config_.root / "update.lock";
        // Close-on-exec keeps child processes from inheriting the descriptor; a child holding it
        // would keep the lock alive after this process has ended. A lock file left on disk means
        // nothing by itself, since only the flock counts.
        core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd)
            return core::fail("无法打开 {}: {}", path.string(), std::strerror(errno));
        // Does not wait: a lock held elsewhere is reported at once as an update in progress.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK
                       ? core::fail("另一个更新正在进行")
                       : core::fail("无法锁定 {}: {}", path.string(), std::strerror(errno));
        lock_ = std::move(fd);
        return {};
    }

    bool loopback_allowed() const { return TESTING_BUILD; }

    net::Request feed_request(const std::string& url) const {
        net::Request request;
        request.url = url;
        request.timeouts.connect = std::chrono::seconds(10);
        request.timeouts.total = std::chrono::seconds(30);
        request.max_body_bytes = MAX_FEED_BYTES;
        request.max_redirects = 3;
        request.https_only = !loopback_allowed();
        return request;
    }

    core::Result<std::string> fetch(const std::string& url) const {
        if (!url_allowed(url, loopback_allowed()))
            return core::fail("更新源地址必须使用 https");
        auto response = client_.send(feed_request(url));
        if (!response)
            return core::fail(std::move(response.error().error).context("获取更新源失败"));
        // Redirects are followed up to the limit by the client. The body of any other answer, such
        // as an error page, must not be taken for a feed or a signature.
        if (response->head.status != 200)
            return core::fail("获取更新源失败: HTTP {}", net::status_text(response->head.status));
        return std::move(response->body);
    }

    core::Result<std::optional<Release>> check_feed() const {
        // For a channel "stable" the address ends in /linux-x86_64/stable.json, with the signature
        // beside it as stable.json.sig.
        const std::string base = fmt::format(
            "{}/{}/{}.json", without_trailing_slashes(config_.feed_url), PLATFORM, channel_);
        auto feed = fetch(base);
        if (!feed)
            return core::failed(feed);
        // Feed and signature come in two requests. If the feed is replaced between them they do
        // not match, and this check fails although both files are in order.
        auto signature = fetch(base + ".sig");
        if (!signature)
            return core::failed(signature);
        // Nothing of the feed is read before its bytes are proven to be ours.
        if (!signature_valid(*feed, *signature, keys_))
            return core::fail("更新源签名无效");
        // The channel and platform are compared again inside the feed, because a properly signed
        // feed of another channel served at this address would pass the signature check.
        return select_release(*feed, FeedExpectations{.channel = channel_,
                                                      .platform = PLATFORM,
                                                      .now_ms = now_ms(),
                                                      .running_version = config_.version,
                                                      .allow_loopback_http = loopback_allowed()});
    }

    // download and apply both find the package through this name. The version becomes part of a
    // path, so callers have to put it through parse_version first.
    fs::path package_path(const Release& release) const {
        return config_.root / "packages" / (release.version + ".tar.gz");
    }

    core::Status fetch_package(const Release& release,
                               const core::Sender<std::int16_t>& progress) const {
        // The release is handed in by the caller, so its version and address are checked again
        // before they are used for a path and a request.
        if (!parse_version(release.version))
            return core::fail("版本号无效");
        if (!url_allowed(release.package.url, loopback_allowed()))
            return core::fail("更新包地址必须使用 https");
        if (auto ec = resource_path::create_private_dirs(config_.root / "packages"))
            return core::fail(core::Error(ec.message()).context("创建更新包目录失败"));
        const std::uint64_t size = release.package.size;
        // No percentage equals -1, so the first report is sent even when it is 0.
        std::int16_t last = -1;
        net::DownloadHooks hooks;
        hooks.on_bytes = [&](std::uint64_t done, std::uint64_t) {
            // With a size of 200, 50 bytes give 50 * 100 / 200 = 25. The cap keeps a count above
            // the declared size at 100, and multiplying first keeps the division from rounding
            // down to 0.
            const auto percent =
                static_cast<std::int16_t>(std::min<std::uint64_t>(done, size) * 100 / size);
            if (percent != last) {
                last = percent;
                progress.send(percent);
            }
        };
        hooks.on_resumed = [&](std::uint64_t offset) {
            LOG.debug("继续下载更新包: {} bytes", offset);
        };
        net::DownloadLimits limits;
        limits.https_only = !loopback_allowed();
        limits.max_redirects = 3;
        auto done = net::download_resumable(client_, release.package.url, package_path(release),
                                            size, release.package.sha256, hooks, limits);
        if (!done)
            return core::fail(std::move(done.error().cause)
                                  .context(fmt::format("更新包下载失败 ({})",
                                                       static_cast<int>(done.error().kind))));
        return {};
    }

    // The order matters: the package is verified, the version put in place and the helper found
    // before anything is started, so each of these failures can still be returned with the program
    // running on.
    core::Error apply(const Release& release) const {
        if (!parse_version(release.version))
            return core::Error("版本号无效");
        const fs::path package = package_path(release);
        // The package was checked as it arrived; it is checked again now that it is unpacked.
        std::error_code ec;
        // The size is compared first because it costs no reading. A missing file sets `ec` and is
        // refused in the same way.
        if (fs::file_size(package, ec) != release.package.size || ec)
            return core::Error("更新包大小不符");
        auto digest = net::hash_file(package, "读取更新包失败");
        if (!digest)
            return std::move(digest.error());
        if (*digest != release.package.sha256)
            return core::Error("更新包 hash 不符");

        const fs::path versions = config_.root / "versions";
        // Staging lies in the same folder as the final version, so moving it into place is a
        // rename and not a copy.
        const fs::path staging = versions / (release.version + ".staging");
        const fs::path target = versions / release.version;
        // A complete version is kept as it is: another copy may already run it, and it came
        // from a package checked like this one. Only a leftover without its marker is redone.
        if (fs::is_regular_file(fs::symlink_status(target / COMPLETE_MARKER, ec))) {
            LOG.debug("版本 {} 已解包完成，沿用", release.version);
        } else if (auto cleared = report_clean_up(remove_tree(staging)); !cleared) {
            // What an earlier try left behind is in the way.
            return std::move(cleared.error());
        } else if (auto placed = unpack(package, staging, target); !placed) {
            // A half-unpacked folder would be in the way of the next try. When it cannot be
            // removed either, the error names both failures.
            if (auto cleaned = report_clean_up(remove_tree(staging)); !cleaned)
                return std::move(placed.error())
                    .context(fmt::format("{}；{}", placed.error().top(), cleaned.error().chain()));
            return std::move(placed.error());
        }

        // The helper comes from the version that runs now, which we trust, not from the package.
        auto exe = running_executable(config_);
        if (!exe)
            return core::Error("无法确定程序路径");
        const fs::path helper = exe->parent_path() / "sonvik-update-helper";
        // Tested while an error can still be returned, so a missing helper does not cost the user
        // the running program.
        if (!runnable(helper))
            return core::Error("缺少 sonvik-update-helper");
        // The quit is posted to the application object, so without one there would be no orderly
        // way to end the process.
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return core::Error("没有可退出的事件循环");
        // The arguments go to the helper as a list and through no shell, so a root path with
        // spaces needs no quoting. The pid is this process's own.
        const QStringList args{
            QStringLiteral("--root"),     QString::fromStdString(config_.root.string()),
            QStringLiteral("--to"),       QString::fromStdString(release.version),
            QStringLiteral("--wait-pid"), QString::number(::getpid())};
        QProcess starter;
        starter.setProgram(QString::fromStdString(helper.string()));
        starter.setArguments(args);
        starter.setProcessEnvironment(core::child_process_environment());
        // Detached, so the helper outlives this process. Once it has started, this method no
        // longer returns.
        if (!starter.startDetached())
            return core::Error("无法启动 sonvik-update-helper");
        LOG.debug("已启动更新助手，切换到 {}", release.version);

        // Quitting belongs to the UI thread; the watchdog ends a process that does not get there.
        QMetaObject::invokeMethod(
            app,
            [] {
                // Runs later in the thread of the application object, whichever thread called
                // apply. The log is written out before the quit begins.
                logger::flush();
                QCoreApplication::quit();
            },
            Qt::QueuedConnection);
        // _exit runs no exit handlers or static destructors, so it cannot get stuck in the
        // shutdown it is there to cut short. Buffered log lines would be lost with it, hence the
        // flush before.
        core::spawn_detached("update-watchdog", [] {
            std::this_thread::sleep_for(WATCHDOG);
            logger::flush();
            ::_exit(0);
        });
        // Holds the caller until the process ends. Returning would report a failure and release
        // the lock while the helper is already at work.
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }

    // Builds the version in staging and gives it its final name as the last step. On an error
    // staging stays behind, and apply removes it.
    static core::Status unpack(const fs::path& package, const fs::path& staging,
                               const fs::path& target) {
        // The user's alone whatever the umask: what another user could put in it would run
        // as the next version.
        if (::mkdir(staging.c_str(), 0700) != 0)
            return core::fail(core::Error(errno == EEXIST ? "已存在" : std::strerror(errno))
                                  .context("无法创建解包目录"));
        if (auto unpacked = extract_package(package, staging); !unpacked)
            return unpacked;
        // Both programs are tested before the marker is written, so a package lacking either is
        // not marked complete. The new version needs its own helper for the update after this one.
        for (const char* binary : {"sonvik", "sonvik-update-helper"})
            if (!runnable(staging / "bin" / binary))
                return core::fail("更新包缺少可执行文件: bin/{}", binary);
        // The marker goes in while the folder still has its staging name. After the rename the
        // version is thus complete from its first moment, and an interruption before it leaves no
        // marked folder under the final name.
        if (auto marked = write_complete_marker(staging); !marked)
            return marked;
        // What is removed here is a leftover without a marker, since apply keeps a complete
        // version. It goes only once its replacement is ready, and it has to go because a rename
        // cannot replace a folder that is not empty.
        if (auto cleaned = report_clean_up(remove_tree(target)); !cleaned)
            return cleaned;
        std::error_code ec;
        fs::rename(staging, target, ec);
        if (ec)
            return core::fail(core::Error(ec.message()).context("无法放置新版本"));
        return {};
    }

    UpdateConfig config_;
    std::string channel_;
    std::vector<PublicKey> keys_;
    net::Client client_;
    // Empty until an update step takes it. Resetting it gives the lock up, and the end of the
    // process does the same.
    core::UniqueFd lock_;
};

// Keeps the current and the newest older version; everything else of earlier updates goes.
void tidy_after_update(const fs::path& root, const std::string& version) {
    // Used below without a test: run_startup_hooks gets here only after check_installed has parsed
    // this version.
    const auto current = parse_version(version);
    std::error_code ec;
    std::optional<std::vector<std::uint64_t>> previous;
    std::string previous_name;
    for (const auto& entry : fs::directory_iterator(root / "versions", ec)) {
        const std::string name = entry.path().filename().string();
        auto v = parse_version(name);
        // Finds the highest version below the current one, in whatever order the folder lists
        // them. With 0.3.0 running beside 0.1.0, 0.2.0 and 0.4.0 it picks 0.2.0, and the other two
        // are removed. Names that are no version, such as staging folders, cannot be picked.
        if (v && compare_versions(*v, *current) < 0 &&
            (!previous || compare_versions(*v, *previous) > 0)) {
            previous = v;
            previous_name = name;
        }
    }
    // Paths are collected first and removed afterwards, because it is unspecified what a directory
    // iterator sees when entries vanish during the walk.
    std::vector<fs::path> doomed;
    for (const auto& entry : fs::directory_iterator(root / "versions", ec)) {
        const std::string name = entry.path().filename().string();
        if (name == version || (previous && name == previous_name))
            continue;
        doomed.push_back(entry.path());
    }
    for (const auto& entry : fs::directory_iterator(root / "packages", ec))
        doomed.push_back(entry.path());
    // Nothing is logged yet at this point of the start; what stays is tried again next time.
    for (const auto& path : doomed)
        (void)remove_tree(path);
}

}  // namespace

fs::path default_root() {
    // With HOME unset or empty the root becomes relative to the current folder.
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".local" / "opt" / "sonvik";
}

// Refuses a copy that is not installed, then one without a usable channel, then one without a key.
// Nothing here uses the network; that begins with check.
core::Result<std::unique_ptr<UpdateManager>> new_update_manager(const UpdateConfig& config) {
    if (auto installed = check_installed(config); !installed) {
        LOG.debug("自动更新不可用: {}", installed.error().chain());
        return core::failed(installed);
    }
    auto channel = read_channel(config.root);
    if (!channel)
        return core::failed(channel);
    std::vector<PublicKey> keys = trusted_keys(config);
    // Without a key every feed would fail its signature check, so this is reported now and not at
    // each check.
    if (keys.empty())
        return core::fail("此版本未内置更新公钥");
    return std::make_unique<FeedUpdateManager>(config, std::move(*channel), std::move(keys));
}

void run_startup_hooks(const UpdateConfig& config) {
    // A copy that is not installed leaves before the lock, so an update in progress does not keep
    // it from starting.
    if (!check_installed(config))
        return;
    core::UniqueFd lock(
        ::open((config.root / "update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Without the lock file the program starts normally, and the tidying waits for a later start.
    if (!lock)
        return;
    // The helper holds the lock from its start until it starts the new version: a copy
    // started meanwhile would run the version being replaced.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        std::exit(0);
    // The tidying runs while the lock is held, so it cannot remove the staging folder or package
    // of an update in another copy. The marker goes last: a start that is interrupted midway
    // repeats the work next time. The lock ends with this function, leaving it free for a later
    // update.
    const fs::path marker = config.root / ("first-run-" + config.version);
    std::error_code ec;
    if (fs::exists(marker, ec)) {
        tidy_after_update(config.root, config.version);
        fs::remove(marker, ec);
    }
}

// clang-format off
}  // namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT
// clang-format on

// The update layer (its testing build) against a loopback feed signed with a throw-away key:
// feed verification, safe extraction, the verified download, and whole updates of an
// installed release in a child process.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "support/test_home.h"
#include "support/threads.h"
#include "support/update_fixture.h"
#include "support/wait.h"
#include "update_framework/extract.h"
#include "update_framework/feed.h"
#include "update_framework/update_framework.h"
#include "updater/updater.h"

namespace {

using namespace sonvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace uf = update_framework;
using test::ArchiveEntry;
using test::LoopbackHttpServer;
using T = ArchiveEntry::Type;

const fs::path APP = SONVIK_UPDATE_TEST_APP;
const fs::path HELPER = SONVIK_UPDATE_HELPER;

bool wait_for_file(const fs::path& path) {
    return test::wait_until([&] { return fs::exists(path); });
}

// Bytes in `path` so far; none while it is not there.
std::uintmax_t size_of(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Whether another process holds the lock on `path` (flock), as the update helper holds
// its root's lock while it waits for the program.
bool locked_elsewhere(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

TEST(UpdateVersions, CompareNumericallyPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {{"0.1.21", "0.1.20", 1}, {"0.1.20", "0.1.20", 0}, {"0.1.9", "0.1.10", -1},
                 {"0.2", "0.1.99", 1},    {"1.0", "1.0.0", 0},     {"0.10.0", "0.9.9", 1}};
    for (const Case& c : cases)
        EXPECT_EQ(uf::compare_versions(*uf::parse_version(c.a), *uf::parse_version(c.b)), c.order)
            << c.a << " vs " << c.b;
    for (const char* bad : {"", "1..2", ".1", "1.", "v1.2", "1.2-beta", "../1", "1/2"})
        EXPECT_FALSE(uf::parse_version(bad)) << bad;
    // The helper takes exactly what the feed and the installer take: up to 64 characters, and
    // parts that fit a 64-bit number.
    std::string longest = "10";
    while (longest.size() < uf::MAX_VERSION_LENGTH)
        longest += ".1";
    EXPECT_TRUE(uf::parse_version(longest)) << longest;
    EXPECT_FALSE(uf::parse_version(longest + "0"));
    EXPECT_TRUE(uf::parse_version("1." + std::string(18, '9')));
    EXPECT_FALSE(uf::parse_version("1." + std::string(19, '9')));
}

// A served feed for one install root; each test changes what it serves.
class UpdateLayer : public testing::Test {
protected:
    void SetUp() override {
        root = test::home() / "opt" / "sonvik";
        test::make_install_root(root, "0.1.20", APP, HELPER);
        package = test::make_tar_gz(test::release_entries(APP, HELPER));
        serve_release("0.1.21", package);
    }

    void serve_release(const std::string& version, const std::string& bytes, std::string sha = "") {
        std::lock_guard lock(mutex);
        if (sha.empty())
            sha = test::sha256_hex(bytes);
        files["/p/" + version + ".tar.gz"] = bytes;
        set_feed(test::feed_json({{version, "  新版本说明\n",
                                   server.url("/p/" + version + ".tar.gz"), bytes.size(), sha}},
                                 test::now_ms() + 3'600'000));
    }
    void set_feed(const std::string& feed, const test::SigningKey* signer = nullptr) {
        files["/linux-x86_64/stable.json"] = feed;
        files["/linux-x86_64/stable.json.sig"] = (signer ? *signer : key).sign(feed);
    }

    uf::UpdateConfig config() const {
        return {.feed_url = server.url(),
                .pubkey = key.public_key(),
                .root = root,
                .version = "0.1.20",
                .executable = root / "versions" / "0.1.20" / "bin" / "sonvik"};
    }
    std::unique_ptr<uf::UpdateManager> manager() const {
        auto m = uf::new_update_manager(config());
        EXPECT_TRUE(m) << (m ? "" : m.error().chain());
        return m ? std::move(*m) : nullptr;
    }

    LoopbackHttpServer::Reply reply_for(const LoopbackHttpServer::RecordedRequest& request) {
        std::lock_guard lock(mutex);
        auto it = files.find(request.target);
        if (it == files.end())
            return LoopbackHttpServer::text(404, "");
        LoopbackHttpServer::Reply reply;
        reply.honour_range = true;
        const std::string& data = it->second;
        const size_t limit =
            truncate_package && request.target.starts_with("/p/") ? data.size() / 2 : data.size();
        for (size_t at = 0; at < limit; at += chunk)
            reply.chunks.push_back({chunk_delay, data.substr(at, std::min(chunk, limit - at))});
        return reply;
    }

    test::SigningKey key;
    fs::path root;
    std::string package;
    std::mutex mutex;
    std::map<std::string, std::string> files;
    bool truncate_package = false;
    size_t chunk = 1 << 16;
    std::chrono::milliseconds chunk_delay{0};
    LoopbackHttpServer server{[this](const auto& request) { return reply_for(request); }};
};

TEST_F(UpdateLayer, FeedIsTrustedOnlyWhenSignedCurrentAndForUs) {
    const std::string url = server.url("/p/x.tar.gz");
    const std::string sha(64, 'a');
    const std::int64_t later = test::now_ms() + 3'600'000;
    test::SigningKey stranger;
    std::string long_version = "0.1.21";
    while (long_version.size() <= uf::MAX_VERSION_LENGTH)
        long_version += ".0";
    struct Case {
        const char* name;
        std::string feed;
        const test::SigningKey* signer;
        bool tamper;
        std::optional<std::string> found;  // "" = an error
    } cases[] = {
        {"good", test::feed_json({{"0.1.21", "n", url, 5, sha}}, later), nullptr, false, "0.1.21"},
        {"newest of several",
         test::feed_json(
             {{"0.1.21", "", url, 5, sha}, {"0.1.22", "", url, 5, sha}, {"0.1.3", "", url, 5, sha}},
             later),
         nullptr, false, "0.1.22"},
        {"other key", test::feed_json({{"0.1.21", "", url, 5, sha}}, later), &stranger, false, ""},
        {"changed after signing", test::feed_json({{"0.1.21", "", url, 5, sha}}, later), nullptr,
         true, ""},
        {"expired", test::feed_json({{"0.1.21", "", url, 5, sha}}, test::now_ms() - 1000), nullptr,
         false, ""},
        {"same version", test::feed_json({{"0.1.20", "", url, 5, sha}}, later), nullptr, false,
         std::nullopt},
        {"older version", test::feed_json({{"0.1.19", "", url, 5, sha}}, later), nullptr, false,
         std::nullopt},
        {"no release", test::feed_json({}, later), nullptr, false, std::nullopt},
        {"other platform",
         test::feed_json({{"0.1.21", "", url, 5, sha}}, later, "stable", "macos-arm64"), nullptr,
         false, ""},
        {"other channel", test::feed_json({{"0.1.21", "", url, 5, sha}}, later, "beta"), nullptr,
         false, ""},
        {"package not on https",
         test::feed_json({{"0.1.21", "", "http://example.invalid/p.tar.gz", 5, sha}}, later),
         nullptr, false, ""},
        {"not json", "{\"schema\":1", nullptr, false, ""},
        // Newer than 0.1.20, but longer than the helper takes: it would be unpacked and then
        // never switched to.
        {"version too long", test::feed_json({{long_version, "", url, 5, sha}}, later), nullptr,
         false, ""},
    };
    auto m = manager();
    ASSERT_TRUE(m);
    for (const Case& c : cases) {
        {
            std::lock_guard lock(mutex);
            set_feed(c.feed, c.signer);
            if (c.tamper)
                files["/linux-x86_64/stable.json"].back() = ' ';
        }
        auto result = m->check();
        if (c.found && c.found->empty()) {
            EXPECT_FALSE(result) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name << ": " << result.error().chain();
            EXPECT_EQ(result->has_value() ? std::optional((*result)->version) : std::nullopt,
                      c.found)
                << c.name;
        }
    }
}

TEST_F(UpdateLayer, NotAnInstalledReleaseHasNoManager) {
    struct Case {
        const char* name;
        std::function<void(uf::UpdateConfig&)> change;
    } cases[] = {
        {"program elsewhere", [](uf::UpdateConfig& c) { c.executable = APP; }},
        {"other version", [](uf::UpdateConfig& c) { c.version = "0.1.19"; }},
        {"no install.json", [this](uf::UpdateConfig&) { fs::remove(root / "install.json"); }},
    };
    for (const Case& c : cases) {
        uf::UpdateConfig cfg = config();
        c.change(cfg);
        EXPECT_FALSE(uf::new_update_manager(cfg)) << c.name;
    }
}

TEST_F(UpdateLayer, DownloadResumesAndReportsRisingPercentagesTo100) {
    chunk = package.size() / 20 + 1;
    auto m = manager();
    ASSERT_TRUE(m);
    auto release = m->check();
    ASSERT_TRUE(release && *release);
    // A part left by an earlier attempt is continued, not fetched again.
    fs::create_directories(root / "packages");
    std::ofstream(root / "packages" / "0.1.21.tar.gz.part", std::ios::binary)
        << package.substr(0, package.size() / 2);

    auto [tx, rx] = core::channel<std::int16_t>();
    ASSERT_TRUE(m->download(**release, std::move(tx)));
    std::vector<std::int16_t> seen;
    while (auto v = rx.try_recv())
        seen.push_back(*v);
    ASSERT_FALSE(seen.empty());
    EXPECT_GE(seen.front(), 45);  // counts the resumed half
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());  // only changes are sent
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(test::read_file(root / "packages" / "0.1.21.tar.gz"), package);
    EXPECT_FALSE(fs::exists(root / "packages" / "0.1.21.tar.gz.part"));
    bool ranged = false;
    for (const auto& r : server.requests())
        if (r.target == "/p/0.1.21.tar.gz")
            ranged = r.header("Range") == "bytes=" + std::to_string(package.size() / 2) + "-";
    EXPECT_TRUE(ranged);
}

// The updater on the testing layer, in this process: every refusal keeps 0.1.20 in place.
TEST_F(UpdateLayer, RefusedUpdatesLeaveTheInstalledVersion) {
    updater::set_manager_factory(
        [this](const std::string&) { return uf::new_update_manager(config()); });
    test::SigningKey stranger;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        updater::UpdateStatus status;
    } cases[] = {
        {"bad signature",
         [&] {
             std::lock_guard l(mutex);
             set_feed(files["/linux-x86_64/stable.json"], &stranger);
         },
         updater::status::Failed{"检查更新失败，请重试。"}},
        {"older version", [&] { serve_release("0.1.19", package); }, updater::status::UpToDate{}},
        {"wrong hash", [&] { serve_release("0.1.21", package, std::string(64, '0')); },
         updater::status::Failed{"下载更新失败，请重试。"}},
        {"truncated body",
         [&] {
             serve_release("0.1.21", package);
             truncate_package = true;
         },
         updater::status::Failed{"下载更新失败，请重试。"}},
    };
    for (const Case& c : cases) {
        truncate_package = false;
        c.arrange();
        updater::begin_install_update();
        EXPECT_TRUE(test::wait_until([] { return !updater::is_busy(updater::snapshot().status); }))
            << c.name;
        EXPECT_EQ(updater::snapshot().status, c.status) << c.name;
        EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.20") << c.name;
        EXPECT_FALSE(fs::exists(root / "packages" / "0.1.21.tar.gz")) << c.name;
        EXPECT_FALSE(fs::exists(root / "versions" / "0.1.21")) << c.name;
    }
    updater::set_manager_factory({});
}

TEST_F(UpdateLayer, TwoCopiesUpdatingAtOnceNeverShareTheirFiles) {
    chunk = package.size() / 20 + 1;
    chunk_delay = 20ms;
    auto first = manager();
    auto second = manager();
    ASSERT_TRUE(first && second);
    auto release = first->check();
    ASSERT_TRUE(release && *release);

    core::Status first_done;
    std::jthread downloading(
        [&] { first_done = first->download(**release, core::channel<std::int16_t>().first); });
    ASSERT_TRUE(wait_for_file(root / "packages" / "0.1.21.tar.gz.part"));
    // The second copy is refused at once, for the download and for the install alike.
    auto refused = second->download(**release, core::channel<std::int16_t>().first);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().top(), "另一个更新正在进行");
    EXPECT_EQ(second->apply_and_restart(**release).top(), "另一个更新正在进行");
    downloading.join();
    ASSERT_TRUE(first_done) << first_done.error().chain();
    EXPECT_EQ(test::read_file(root / "packages" / "0.1.21.tar.gz"), package);
    EXPECT_FALSE(fs::exists(root / "versions" / "0.1.21.staging"));

    // The lock is the first copy's until it ends (here: its manager goes).
    EXPECT_FALSE(second->download(**release, core::channel<std::int16_t>().first));
    first.reset();
    chunk_delay = 0ms;
    EXPECT_TRUE(second->download(**release, core::channel<std::int16_t>().first));
}

// Without the running version's helper, the install stops right after placing the new
// version, so what it did to versions/ can be looked at.
TEST_F(UpdateLayer, InstallKeepsACompleteVersionAndRedoesOnlyAnIncompleteOne) {
    fs::remove(root / "versions" / "0.1.20" / "bin" / "sonvik-update-helper");
    auto m = manager();
    ASSERT_TRUE(m);
    auto release = m->check();
    ASSERT_TRUE(release && *release);
    ASSERT_TRUE(m->download(**release, core::channel<std::int16_t>().first));
    const fs::path version = root / "versions" / "0.1.21";
    for (bool complete : {true, false}) {
        fs::remove_all(version);
        fs::create_directories(version / "bin");
        test::write_file(version / "kept", "");
        if (complete)
            test::write_file(version / ".complete", "");
        EXPECT_EQ(m->apply_and_restart(**release).top(), "缺少 sonvik-update-helper") << complete;
        EXPECT_EQ(fs::exists(version / "kept"), complete) << complete;
        EXPECT_TRUE(fs::exists(version / ".complete")) << complete;
        EXPECT_EQ(fs::exists(version / "bin" / "sonvik"), !complete) << complete;
        EXPECT_FALSE(fs::exists(root / "versions" / "0.1.21.staging")) << complete;
    }
}

// The installer's marker in a signed package: refused whole, whether it points at the
// program (whose file the marker would have emptied) or, through another link, above the
// version folder (where the marker would have been made).
TEST_F(UpdateLayer, APackageHoldingTheCompletionMarkerIsNotInstalled) {
    fs::remove(root / "versions" / "0.1.20" / "bin" / "sonvik-update-helper");
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> extra;
    } cases[] = {
        {"link to the program", {{".complete", T::Symlink, "bin/sonvik"}}},
        {"link above the root",
         {{"s", T::Symlink, "."}, {".complete", T::Symlink, "s/s/../../PWNED"}}},
    };
    for (const Case& c : cases) {
        std::vector<ArchiveEntry> entries = test::release_entries(APP, HELPER);
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        fs::remove_all(root / "packages");
        fs::remove_all(root / "versions" / "0.1.21");
        serve_release("0.1.21", test::make_tar_gz(entries));
        auto m = manager();
        ASSERT_TRUE(m);
        auto release = m->check();
        ASSERT_TRUE(release && *release) << c.name;
        ASSERT_TRUE(m->download(**release, core::channel<std::int16_t>().first)) << c.name;
        const core::Error error = m->apply_and_restart(**release);
        EXPECT_TRUE(error.top().starts_with("更新包含有安装程序保留的条目"))
            << c.name << ": " << error.chain();
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "versions" / "0.1.21"))) << c.name;
        EXPECT_FALSE(fs::exists(root / "versions" / "0.1.21.staging")) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "PWNED"))) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "versions" / "PWNED"))) << c.name;
    }
}

namespace {

// Root's power over file modes, given up for the rest of this process: folders closed to
// their owner are then closed to us, as they are to every other user.
bool give_up_file_override() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// A package that closes its folders to their owner, a staging folder an earlier version left
// closed, and one that cannot be removed at all. The install runs in a child without root's
// power over modes; it stops once the version is placed (the running version has no helper).
TEST_F(UpdateLayer, StagingFoldersStayOpenToTheirOwnerAndAFailedCleanUpIsReported) {
    if (::getuid() != 0)
        GTEST_SKIP() << "another user's folder can only be made as root";
    fs::remove(root / "versions" / "0.1.20" / "bin" / "sonvik-update-helper");
    std::vector<ArchiveEntry> entries = test::release_entries(APP, HELPER);
    entries.insert(entries.begin(), {"./", T::Dir, "", 0});
    entries[1].mode = 0;  // bin
    serve_release("0.1.21", test::make_tar_gz(entries));
    std::optional<uf::Release> release;
    {
        auto m = manager();
        ASSERT_TRUE(m);
        auto checked = m->check();
        ASSERT_TRUE(checked && *checked);
        release = **checked;
        ASSERT_TRUE(m->download(*release, core::channel<std::int16_t>().first));
    }
    const fs::path version = root / "versions" / "0.1.21";
    const fs::path staging = root / "versions" / "0.1.21.staging";
    // The error the install ended with, in a child that may not override modes.
    auto install = [&]() -> std::string {
        const fs::path outcome = test::home() / "outcome";
        fs::remove(outcome);
        const pid_t pid = test::fork_when_others_sleep();
        if (pid == 0) {
            if (!give_up_file_override())
                ::_exit(3);
            test::LogLines log("sonvik::update_framework");
            auto m = uf::new_update_manager(config());
            std::ofstream out(outcome);
            out << (m ? (*m)->apply_and_restart(*release).chain()
                      : "no manager: " + m.error().chain());
            for (const std::string& line : log.lines())
                if (line.starts_with("WARN "))
                    out << "\n" << line;
            out.close();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 3)
            return "the child could not run";
        return test::read_file(outcome);
    };
    auto owner_mode = [](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IRWXU : 0u;
    };

    // The package's own modes: its folders stay the owner's to enter and remove.
    EXPECT_EQ(install(), "缺少 sonvik-update-helper");
    EXPECT_EQ(owner_mode(version), S_IRWXU);
    EXPECT_EQ(owner_mode(version / "bin"), S_IRWXU);
    EXPECT_TRUE(fs::exists(version / "bin" / "sonvik"));
    EXPECT_FALSE(fs::exists(staging));

    // A staging folder left closed by an earlier version is opened and cleared.
    fs::remove_all(version);
    fs::create_directories(staging / "bin");
    test::write_file(staging / "bin" / "sonvik", "old");
    ::chmod((staging / "bin").c_str(), 0);
    ::chmod(staging.c_str(), 0);
    EXPECT_EQ(install(), "缺少 sonvik-update-helper");
    EXPECT_TRUE(fs::exists(version / "bin" / "sonvik"));
    EXPECT_FALSE(fs::exists(staging));

    // One that cannot be removed is named, with the reason, rather than left unsaid.
    fs::remove_all(version);
    fs::create_directories(staging / "theirs");
    test::write_file(staging / "theirs" / "file", "");
    ASSERT_EQ(::chown((staging / "theirs").c_str(), 4321, 4321), 0);
    const std::string blocked = install();
    EXPECT_TRUE(blocked.starts_with("无法清理 " + staging.string() + ": ")) << blocked;
    EXPECT_NE(blocked.find("\nWARN 无法清理 " + staging.string() + ": "), std::string::npos)
        << blocked;
    EXPECT_FALSE(fs::exists(version));
    fs::remove_all(staging);
}

class Child {
public:
    Child(const fs::path& program, const std::vector<std::pair<std::string, std::string>>& env) {
        pid_ = test::fork_when_others_sleep();
        if (pid_ == 0) {
            for (const auto& [k, v] : env)
                ::setenv(k.c_str(), v.c_str(), 1);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or nullopt when it runs past the limit.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        std::optional<int> code;
        test::wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_)
                    return false;
                pid_ = -1;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        return code;
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class UpdateEndToEnd : public UpdateLayer {
protected:
    std::vector<std::pair<std::string, std::string>> env(bool install) const {
        return {{"SONVIK_TEST_FEED", server.url()},
                {"SONVIK_TEST_PUBKEY", key.public_key_hex()},
                {"SONVIK_TEST_INSTALL", install ? "1" : "0"}};
    }
    fs::path program() const { return root / "current" / "bin" / "sonvik"; }
};

TEST_F(UpdateEndToEnd, InstalledReleaseSwitchesToTheNextAndStartsIt) {
    auto with_secrets = env(true);
    with_secrets.push_back({"GEMINI_API_KEY", "AIza-secret"});
    with_secrets.push_back({"LD_PRELOAD", "libm.so.6"});
#if defined(__SANITIZE_ADDRESS__)
    // A preloaded library comes before the sanitizer's runtime, which it accepts only so.
    with_secrets.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
#endif
    Child old_version(program(), with_secrets);
    ASSERT_EQ(old_version.wait(20s), std::optional<int>(0));
    ASSERT_TRUE(wait_for_file(root / "started-0.1.21"));
    // The helper, and the version it starts, never see the key or the loader's variables.
    EXPECT_NE(
        ("\n" + test::read_file(root / "environment-0.1.20")).find("\nLD_PRELOAD=libm.so.6\n"),
        std::string::npos);
    const std::string after = "\n" + test::read_file(root / "environment-0.1.21");
    EXPECT_NE(after.find("\nSONVIK_TEST_FEED="), std::string::npos) << after;
    EXPECT_EQ(after.find("GEMINI_API_KEY"), std::string::npos) << after;
    EXPECT_EQ(after.find("\nLD_PRELOAD="), std::string::npos) << after;
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.21");
    EXPECT_TRUE(fs::exists(root / "versions" / "0.1.20" / "bin" / "sonvik"));
    EXPECT_TRUE(fs::exists(root / "versions" / "0.1.21" / ".complete"));
    // The new version's first start tidied up after the update before it went on.
    EXPECT_FALSE(fs::exists(root / "first-run-0.1.21"));
    EXPECT_FALSE(fs::exists(root / "packages" / "0.1.21.tar.gz"));
}

TEST_F(UpdateEndToEnd, AnUpdateKilledWhileDownloadingLeavesAVersionThatStartsAndResumes) {
    chunk = package.size() / 50 + 1;
    chunk_delay = 40ms;
    {
        Child old_version(program(), env(true));
        // Killed once part of the package is on the disk, long before the rest.
        ASSERT_TRUE(test::wait_until(
            [&] { return size_of(root / "packages" / "0.1.21.tar.gz.part") > 0; }));
        old_version.kill();
    }
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.20");
    fs::remove(root / "started-0.1.20");
    Child plain(program(), env(false));
    EXPECT_EQ(plain.wait(10s), std::optional<int>(0));
    EXPECT_TRUE(fs::exists(root / "started-0.1.20"));

    chunk_delay = 0ms;
    Child again(program(), env(true));
    ASSERT_EQ(again.wait(20s), std::optional<int>(0));
    ASSERT_TRUE(wait_for_file(root / "started-0.1.21"));
    bool resumed = false;
    for (const auto& r : server.requests())
        resumed |= r.target == "/p/0.1.21.tar.gz" && r.has_header("Range");
    EXPECT_TRUE(resumed);
}

TEST_F(UpdateEndToEnd, HelperStoppedBeforeTheSwitchLeavesTheOldVersion) {
    // The helper waits for a program that does not end, and is killed while it waits.
    fs::create_directories(root / "versions" / "0.1.21" / "bin");
    std::ofstream(root / "versions" / "0.1.21" / ".complete");
    const fs::path helper = root / "versions" / "0.1.20" / "bin" / "sonvik-update-helper";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(helper.c_str(), helper.c_str(), "--root", root.c_str(), "--to", "0.1.21",
                "--wait-pid", std::to_string(::getppid()).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    EXPECT_TRUE(test::wait_until([&] { return locked_elsewhere(root / "update.lock"); }));
    // While the helper holds the lock, a copy that starts leaves at once.
    Child blocked(program(), env(false));
    EXPECT_EQ(blocked.wait(5s), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(root / "started-0.1.20"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.20");
    Child plain(program(), env(false));
    EXPECT_EQ(plain.wait(10s), std::optional<int>(0));
    EXPECT_TRUE(fs::exists(root / "started-0.1.20"));
}

TEST(UpdateExtract, HostileArchivesAreRefusedWhole) {
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
    } cases[] = {
        {"absolute path", {{"/tmp/sonvik-evil", T::File, "x"}}},
        {"parent folder", {{"bin/../../evil", T::File, "x"}}},
        {"link to an absolute place", {{"bin/etc", T::Symlink, "/etc"}}},
        {"link climbing out", {{"bin/up", T::Symlink, "../../outside"}}},
        // Each link stays inside on its own; through the first, the second climbs out.
        {"link chain", {{"s", T::Symlink, "."}, {"l", T::Symlink, "s/.."}}},
        {"link chain made backwards", {{"l", T::Symlink, "s/.."}, {"s", T::Symlink, "."}}},
        {"link chain through a folder link",
         {{"bin/s", T::Symlink, ".."}, {"bin/l", T::Symlink, "s/.."}}},
        // Through the links already made, the target lies above the root, though nothing is
        // there yet to resolve it against.
        {"link chain to a missing place",
         {{"s", T::Symlink, "."}, {"u", T::Symlink, "s/s/s/../../../outside"}}},
        {"link chain to a missing place in a folder",
         {{"bin/s", T::Symlink, "."}, {"bin/u", T::Symlink, "s/s/../../../outside"}}},
        {"links in a loop", {{"a", T::Symlink, "b"}, {"b", T::Symlink, "a"}}},
        // The installer's own marker, whatever it is and however its path is spelt.
        {"completion marker", {{".complete", T::File, ""}}},
        {"completion marker as a link", {{".complete", T::Symlink, "bin"}}},
        {"completion marker as a folder", {{"./.complete/", T::Dir, "", 0755}}},
        {"hard link", {{"bin/hard", T::Hardlink, "/etc/passwd"}}},
        {"device", {{"bin/null", T::CharDevice, ""}}},
        {"fifo", {{"bin/pipe", T::Fifo, ""}}},
    };
    for (const Case& c : cases) {
        const fs::path dir = test::home() / c.name / "staging";
        fs::create_directories(dir);
        const fs::path archive = test::home() / c.name / "p.tar.gz";
        std::vector<ArchiveEntry> entries{{"bin", T::Dir, "", 0755}};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        test::write_file(archive, test::make_tar_gz(entries));
        EXPECT_FALSE(uf::extract_package(archive, dir)) << c.name;
        EXPECT_FALSE(fs::exists(test::home() / c.name / "outside")) << c.name;
        EXPECT_FALSE(fs::exists(test::home() / "evil")) << c.name;
    }
    EXPECT_FALSE(fs::exists("/tmp/sonvik-evil"));
}

namespace {

// A .tar.gz whose one entry declares `declared` bytes but holds only `held`: what a package
// made to fill the disk looks like before its data is read.
std::string tar_gz_declaring(const std::string& name, std::uint64_t declared, size_t held) {
    std::string header(512, '\0');
    auto field = [&](size_t at, const std::string& value) {
        header.replace(at, value.size(), value);
    };
    field(0, name);
    field(100, "0000644");
    field(108, "0000000");
    field(116, "0000000");
    field(124, fmt::format("{:011o}", declared));
    field(136, "00000000000");
    header[156] = '0';
    field(257, std::string("ustar\0", 6));
    field(263, "00");
    header.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : header)
        sum += c;
    field(148, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
    const std::string tar = header + std::string(held, 'x');

    std::string out(tar.size() + 4096, '\0');
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    archive_write_open_memory(a, out.data(), out.size(), &used);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "raw");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(tar.size()));
    archive_write_header(a, entry);
    archive_write_data(a, tar.data(), tar.size());
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

size_t entries_in(const fs::path& dir) {
    return static_cast<size_t>(
        std::distance(fs::recursive_directory_iterator(dir), fs::recursive_directory_iterator()));
}

}  // namespace

// A package that unpacks beyond the caps is refused before anything is written past them.
TEST(UpdateExtract, PackagesUnpackingBeyondTheCapsAreRefused) {
    const fs::path dir = test::home() / "staging";
    const fs::path archive = test::home() / "p.tar.gz";
    auto refused = [&](const std::string& bytes, uf::UnpackLimits limits = {}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        test::write_file(archive, bytes);
        auto done = uf::extract_package(archive, dir, limits);
        return !done && done.error().top().starts_with("更新包解包后超过");
    };

    // One file declared a byte over the cap: refused at its header, before it is created.
    EXPECT_TRUE(refused(tar_gz_declaring("big", uf::MAX_UNPACKED_BYTES + 1, 1 << 20)));
    EXPECT_FALSE(fs::exists(dir / "big"));
    // Files that fit one by one but not together: the one that would cross the cap is not
    // written.
    const std::string part(400 << 10, '\0');
    EXPECT_TRUE(refused(
        test::make_tar_gz({{"a", T::File, part}, {"b", T::File, part}, {"c", T::File, part}}),
        {.bytes = 1 << 20}));
    EXPECT_FALSE(fs::exists(dir / "c"));
    EXPECT_EQ(fs::file_size(dir / "b"), part.size());

    // Sparse files count with their holes: each declares 4 MiB and holds 10 bytes.
    std::vector<ArchiveEntry> sparse;
    for (const char* name : {"f0", "f1", "f2"})
        sparse.push_back({.path = name, .data = "0123456789", .sparse_size = 4 << 20});
    EXPECT_TRUE(refused(test::make_tar_gz(sparse), {.bytes = 10 << 20}));
    EXPECT_FALSE(fs::exists(dir / "f2"));
    sparse.pop_back();
    EXPECT_FALSE(refused(test::make_tar_gz(sparse), {.bytes = 10 << 20}));
    EXPECT_EQ(fs::file_size(dir / "f1"), 4u << 20);
    EXPECT_EQ(test::read_file(dir / "f1").substr(0, 10), "0123456789");

    // One entry more than the cap, each of them empty (a small cap: the real one is thousands
    // of files to write).
    const uf::UnpackLimits few{.entries = 300};
    std::vector<ArchiveEntry> many{{"d", T::Dir, "", 0755}};
    for (std::uint64_t i = 1; i <= few.entries; ++i)
        many.push_back({fmt::format("d/{}", i), T::File, ""});
    EXPECT_TRUE(refused(test::make_tar_gz(many), few));
    EXPECT_EQ(entries_in(dir), few.entries);
    many.pop_back();
    EXPECT_FALSE(refused(test::make_tar_gz(many), few));
    EXPECT_EQ(entries_in(dir), few.entries);
}

TEST(UpdateExtract, PlainContentArrivesWithoutSpecialBits) {
    const fs::path dir = test::home() / "staging";
    fs::create_directories(dir);
    const fs::path archive = test::home() / "p.tar.gz";
    test::write_file(archive, test::make_tar_gz({{"bin", T::Dir, "", 0755},
                                                 {"bin/sonvik", T::File, "#!", 04755},
                                                 {"lib", T::Dir, "", 02775},
                                                 {"lib/libx.so.1", T::File, "elf", 0644},
                                                 {"lib/libx.so", T::Symlink, "libx.so.1"},
                                                 {"bin/lib", T::Symlink, "../lib"},
                                                 // Inside the package, though nothing is there yet.
                                                 {"lib/later", T::Symlink, "../bin/lib/not-yet"}}));
    ASSERT_TRUE(uf::extract_package(archive, dir));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "bin" / "sonvik").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((dir / "lib").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(test::read_file(dir / "lib" / "libx.so"), "elf");
    EXPECT_EQ(test::read_file(dir / "bin" / "lib" / "libx.so.1"), "elf");
}

}  // namespace

namespace {

// `count` links of legal length in chains of 40, each through 800 ".." steps: the most a
// package may make its link check walk, link by link.
std::vector<ArchiveEntry> links_in_chains(size_t count) {
    std::string detour;
    for (int i = 0; i < 800; ++i)
        detour += "x/../";
    std::vector<ArchiveEntry> entries{{"bin", T::Dir, "", 0755}};
    for (size_t i = 0; i < count; ++i) {
        const bool last_of_chain = i % 40 == 39 || i + 1 == count;
        entries.push_back({fmt::format("l{}", i), T::Symlink,
                           detour + (last_of_chain ? "bin" : fmt::format("l{}", i + 1))});
    }
    return entries;
}

}  // namespace

// Resolving each link again through every chain it leads into would take hours at the entry
// cap; every link is resolved once, so a package full of the longest chains is checked
// quickly, and one link too many in a chain, or a loop, is still refused.
TEST(UpdateExtract, LinkChecksTakeTimeInProportionToThePackage) {
    const fs::path dir = test::home() / "staging";
    const fs::path archive = test::home() / "p.tar.gz";
    auto pack = [&](const std::vector<ArchiveEntry>& entries) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        test::write_file(archive, test::make_tar_gz(entries));
    };
    auto extract = [&](const std::vector<ArchiveEntry>& entries) {
        pack(entries);
        return uf::extract_package(archive, dir);
    };
    pack(links_in_chains(1'000));
    const auto started = std::chrono::steady_clock::now();
    const auto done = uf::extract_package(archive, dir);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_TRUE(fs::is_symlink(dir / "l999"));
    // Each link's whole chain walked again once made this over half a minute; it takes a fifth
    // of a second on a quiet machine now.
    EXPECT_LT(took, 5s);

    std::vector<ArchiveEntry> too_deep{{"bin", T::Dir, "", 0755}};
    for (int i = 0; i <= 40; ++i)
        too_deep.push_back({fmt::format("l{}", i), T::Symlink,
                            i == 40 ? std::string("bin") : fmt::format("l{}", i + 1)});
    EXPECT_FALSE(extract(too_deep));
    too_deep.erase(too_deep.begin() + 1);  // 40 links: what the kernel still follows
    EXPECT_TRUE(extract(too_deep));
    // Each link fine on its own, and inside; through the chain the last one climbs out.
    std::vector<ArchiveEntry> climbing = links_in_chains(40);
    climbing.push_back({"bin/up", T::Symlink, "../l0/.."});
    const auto refused = extract(climbing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().top(), "更新包含有指向包外的链接: bin/up");
}

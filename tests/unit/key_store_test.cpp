#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include "platform/key_store.h"
#include "platform/linux/secret_service_key_store.h"
#include "settings/settings.h"
#include "support/override.h"
#include "support/test_home.h"

using namespace sonvik;
using namespace std::chrono_literals;
using platform::linux_desktop::SecretServiceKeyStore;

namespace {

using Clock = std::chrono::steady_clock;

// Test processes may share one keyring, so each test keeps its items under its own service.
std::string unique_service(std::string_view suffix = "") {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return fmt::format("SonvikTest.{}.{}.{}{}", info->test_suite_name(), info->name(), getpid(),
                       suffix);
}

testing::AssertionResult succeeded(const core::Status& status) {
    if (status)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << status.error().chain();
}

// The value of a read that must succeed; a failure is reported with its whole chain and
// compares unequal to every expectation.
std::optional<std::string> must_read(platform::KeyStore& store, std::string_view account) {
    auto read = store.read(account);
    if (read)
        return *read;
    ADD_FAILURE() << "read " << account << ": " << read.error().chain();
    return "<read failed>";
}

bool have_secret_service() {
    const char* flag = std::getenv("SONVIK_TEST_SECRET_SERVICE");
    return flag && std::string_view(flag) == "1";
}

// Some cases need a process whose D-Bus set-up differs from the test's own: Qt and GLib keep
// the first session bus connection for the life of the process. Such a case re-runs itself
// in a child process with this argument; the child does the real checks.
const QString CHILD_ARG = QStringLiteral("--sonvik-keystore-child=");

bool is_child(const char* role) {
    return QCoreApplication::arguments().contains(CHILD_ARG + QLatin1String(role));
}

QString current_test_filter() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());
}

// Runs `program args...` (which must end up running this test binary with the filter and
// role arguments) and expects the one child test to pass.
void expect_child_passes(const QString& program, const QStringList& args,
                         const QProcessEnvironment& env) {
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const auto started = Clock::now();
    child.start(program, args);
    ASSERT_TRUE(child.waitForStarted(10'000)) << program.toStdString();
    const bool finished = child.waitForFinished(60'000);
    if (!finished) {
        child.kill();
        child.waitForFinished(5'000);
    }
    const std::string output = child.readAll().toStdString();
    ASSERT_TRUE(finished) << "child hung:\n" << output;
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
    EXPECT_LT(Clock::now() - started, 30s) << output;
}

QProcessEnvironment child_environment() {
    auto env = QProcessEnvironment::systemEnvironment();
    // With a display and no bus, D-Bus could autolaunch a bus whose keyring prompts forever.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

}  // namespace

TEST(MemoryKeyStore, RoundTripReplaceAndRemove) {
    platform::MemoryKeyStore store;
    EXPECT_EQ(store.read("gemini").value(), std::nullopt);
    ASSERT_TRUE(store.write("gemini", "一"));
    ASSERT_TRUE(store.write("gemini", "二"));
    EXPECT_EQ(store.read("gemini").value(), "二");
    EXPECT_EQ(store.read("other").value(), std::nullopt);
    ASSERT_TRUE(store.remove("gemini"));
    EXPECT_TRUE(store.remove("gemini"));
    EXPECT_EQ(store.read("gemini").value(), std::nullopt);
}

TEST(MemoryKeyStore, FaultsFailWithoutLosingSecrets) {
    platform::MemoryKeyStore store;
    ASSERT_TRUE(store.write("gemini", "key"));

    store.set_failing(/*reads=*/true, /*writes=*/false);
    EXPECT_FALSE(store.read("gemini"));
    EXPECT_TRUE(store.write("other", "x"));

    store.set_failing(/*reads=*/false, /*writes=*/true);
    EXPECT_FALSE(store.write("gemini", "replaced"));
    EXPECT_FALSE(store.remove("gemini"));

    store.set_failing(false, false);
    EXPECT_EQ(store.read("gemini").value(), "key");
    EXPECT_EQ(store.read("other").value(), "x");
}

TEST(KeyStoreInstall, NoKeychainUntilOneIsInstalled) {
    platform::install_key_store(nullptr);
    auto read = platform::key_store()->read("gemini");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().top(), "系统钥匙串不可用");
    EXPECT_FALSE(platform::key_store()->write("gemini", "key"));

    auto memory = std::make_shared<platform::MemoryKeyStore>();
    platform::install_key_store(memory);
    EXPECT_EQ(platform::key_store(), memory);
    platform::install_key_store(nullptr);
    EXPECT_FALSE(platform::key_store()->remove("gemini"));
}

// The Secret Service keeps text secrets as C strings; these would come back altered.
TEST(SecretServiceKeyStore, RefusesSecretsTheKeyringWouldAlter) {
    SecretServiceKeyStore store(unique_service());
    for (std::string_view secret : {std::string_view("ab\0cd", 5), std::string_view("\xff\xfe")}) {
        auto written = store.write("gemini", secret);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().top(), "钥匙串只能保存不含空字符的 UTF-8 文本");
    }
}

class SecretServiceKeyStoreLive : public testing::Test {
protected:
    void SetUp() override {
        if (!have_secret_service())
            GTEST_SKIP() << "needs a Secret Service: run under tests/support/with-keyring.sh";
    }
};

TEST_F(SecretServiceKeyStoreLive, RoundTripReplaceAndRemove) {
    const std::string service = unique_service();
    SecretServiceKeyStore store(service);
    const std::string secret = "AIza-ключ-密钥-🔑 with spaces";

    EXPECT_EQ(must_read(store, "gemini"), std::nullopt);
    ASSERT_TRUE(succeeded(store.write("gemini", secret)));
    EXPECT_EQ(must_read(store, "gemini"), secret);

    // The item really is in the Secret Service, where other programs can find it.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("secret-tool"));
    if (!tool.isEmpty()) {
        QProcess lookup;
        lookup.start(tool, {"lookup", "server", QString::fromStdString(service), "user", "gemini"});
        ASSERT_TRUE(lookup.waitForFinished(10'000));
        EXPECT_EQ(lookup.readAllStandardOutput().toStdString(), secret);
    }

    ASSERT_TRUE(succeeded(store.write("gemini", "second")));
    EXPECT_EQ(must_read(store, "gemini"), "second");
    // Accounts and services keep their items apart.
    EXPECT_EQ(must_read(store, "other"), std::nullopt);
    SecretServiceKeyStore other_service(unique_service(".other"));
    EXPECT_EQ(must_read(other_service, "gemini"), std::nullopt);

    ASSERT_TRUE(succeeded(store.remove("gemini")));
    EXPECT_EQ(must_read(store, "gemini"), std::nullopt);
    EXPECT_TRUE(succeeded(store.remove("gemini")));
    EXPECT_TRUE(succeeded(store.remove("never-written")));
}

// Stores come and go (settings reload, tests) while QtKeychain's job queue stays; calls from
// several threads at once must all get through.
TEST_F(SecretServiceKeyStoreLive, LaterStoresAndWorkerThreadsKeepWorking) {
    const std::string service = unique_service();
    {
        SecretServiceKeyStore first(service);
        ASSERT_TRUE(succeeded(first.write("gemini", "kept")));
    }
    SecretServiceKeyStore store(service);
    EXPECT_EQ(must_read(store, "gemini"), "kept");

    constexpr int WORKERS = 4;
    std::vector<std::string> failures(WORKERS);
    std::vector<std::thread> workers;
    for (int i = 0; i < WORKERS; ++i) {
        workers.emplace_back([&store, &failures, i] {
            const std::string account = fmt::format("worker-{}", i);
            const std::string secret = fmt::format("秘密-{}", i);
            for (int round = 0; round < 3; ++round) {
                if (auto w = store.write(account, secret); !w) {
                    failures[i] = "write: " + w.error().chain();
                    return;
                }
                auto r = store.read(account);
                if (!r || *r != secret) {
                    failures[i] = r ? "read gave another value" : "read: " + r.error().chain();
                    return;
                }
            }
            if (auto d = store.remove(account); !d)
                failures[i] = "remove: " + d.error().chain();
        });
    }
    // The UI thread keeps calling too while the workers run.
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(must_read(store, "gemini"), "kept");
    for (auto& worker : workers)
        worker.join();
    for (int i = 0; i < WORKERS; ++i)
        EXPECT_EQ(failures[i], "") << "worker " << i;
    EXPECT_EQ(must_read(store, "worker-0"), std::nullopt);
    EXPECT_TRUE(succeeded(store.remove("gemini")));
}

// No session bus at all: every call fails at once, and a read never passes for "no entry".
TEST(SecretServiceKeyStoreUnavailable, FailsFastWithoutSessionBus) {
    if (!is_child("no-bus")) {
        auto env = child_environment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=%1/no-such-bus")
                       .arg(QString::fromStdString(test::home().string())));
        expect_child_passes(QCoreApplication::applicationFilePath(),
                            {current_test_filter(), CHILD_ARG + "no-bus"}, env);
        return;
    }

    SecretServiceKeyStore store(unique_service());
    auto started = Clock::now();
    auto read = store.read("gemini");
    ASSERT_FALSE(read) << "a keychain that cannot be reached read as "
                       << (read->has_value() ? "a value" : "no entry");
    EXPECT_TRUE(read.error().top().starts_with("系统钥匙串不可用: ")) << read.error().top();

    auto written = store.write("gemini", "key");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().top().starts_with("系统钥匙串不可用: ")) << written.error().top();

    EXPECT_FALSE(store.remove("gemini"));
    EXPECT_LT(Clock::now() - started, 5s);
}

// A keyring that owns the Secret Service name but never answers (here: a stopped
// gnome-keyring): calls give up after the time limit, and the program still exits cleanly
// with the abandoned jobs.
TEST(SecretServiceKeyStoreUnavailable, HungKeyringTimesOut) {
    if (!is_child("hung")) {
        const QString session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
        const QString keyring =
            QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (session.isEmpty() || keyring.isEmpty())
            GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon";
        const QString script = QStringLiteral(R"(
            gnome-keyring-daemon --foreground --components=secrets >/dev/null 2>&1 &
            keyring=$!
            owned=
            for i in $(seq 200); do
              if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                   org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
                 grep -q true; then owned=1; break; fi
              sleep 0.05
            done
            [ -n "$owned" ] || { echo "gnome-keyring did not start"; kill "$keyring"; exit 1; }
            kill -STOP "$keyring"
            "$@"; status=$?
            kill -TERM "$keyring"; kill -CONT "$keyring"
            exit $status)");
        expect_child_passes(
            session,
            {"--", "bash", "-c", script, "_", QCoreApplication::applicationFilePath(),
             current_test_filter(), CHILD_ARG + "hung"},
            child_environment());
        return;
    }

    SecretServiceKeyStore store(unique_service(), 300ms);
    for (int call = 0; call < 2; ++call) {
        auto started = Clock::now();
        auto read = store.read("gemini");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().top(), "系统钥匙串没有响应");
        EXPECT_LT(Clock::now() - started, 3s);
    }
    auto written = store.write("gemini", "key");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().top(), "系统钥匙串没有响应");
}

// No bus address and no user bus socket, on a desktop whose D-Bus could be autolaunched: the
// store must not start a bus (a `dbus-launch` child, here a stand-in that leaves a mark),
// neither on its own nor for a settings load, and it must say why at once.
TEST(SecretServiceKeyStoreUnavailable, NeverStartsASessionBus) {
    const QString marker = QString::fromStdString((test::home() / "launched").string());
    if (!is_child("no-bus-launch")) {
        const QString bin = QString::fromStdString((test::home() / "bin").string());
        test::write_file(test::home() / "bin" / "dbus-launch",
                         "#!/bin/sh\necho \"$@\" >> \"$SONVIK_TEST_LAUNCH_MARKER\"\nexit 1\n");
        ::chmod((test::home() / "bin" / "dbus-launch").c_str(), 0755);
        const QString runtime = QString::fromStdString((test::home() / "run").string());
        QDir().mkpath(runtime);
        auto env = child_environment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":97"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("PATH"), bin + ":" + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("SONVIK_TEST_LAUNCH_MARKER"), marker);
        expect_child_passes(QCoreApplication::applicationFilePath(),
                            {current_test_filter(), CHILD_ARG + "no-bus-launch"}, env);
        EXPECT_FALSE(QFileInfo::exists(marker)) << test::read_file(marker.toStdString());
        return;
    }

    const QString launched = qEnvironmentVariable("SONVIK_TEST_LAUNCH_MARKER");
    auto store = std::make_shared<SecretServiceKeyStore>(unique_service());
    auto started = Clock::now();
    auto read = store->read("gemini");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().top(), "系统钥匙串不可用: 没有 D-Bus 会话总线");
    EXPECT_FALSE(store->write("gemini", "key"));
    EXPECT_FALSE(store->remove("gemini"));

    platform::install_key_store(store);
    settings::AppSettings loaded = settings::load();
    platform::install_key_store(nullptr);
    EXPECT_EQ(loaded.llm.api_key, std::nullopt);
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_FALSE(QFileInfo::exists(launched));
}

// The key is kept in memory between loads, so the cache must follow every save; a key that
// another copy of the program stored is seen by the next start.
TEST_F(SecretServiceKeyStoreLive, SavedKeyIsReadBackAndAnotherCopysKeyAtTheNextStart) {
    const char* role = is_child("writer") ? "writer" : is_child("reader") ? "reader" : nullptr;
    const std::string service =
        role ? qEnvironmentVariable("SONVIK_TEST_SERVICE").toStdString() : unique_service();
    auto store = std::make_shared<SecretServiceKeyStore>(service);
    test::Installed installed(platform::install_key_store, store, nullptr);

    if (role && std::string_view(role) == "writer") {
        settings::AppSettings doc = settings::load();
        doc.llm.api_key = std::string("from-the-other-copy");
        ASSERT_TRUE(succeeded(settings::save(doc)));
        return;
    }
    if (role) {
        EXPECT_EQ(settings::load().llm.api_key, "from-the-other-copy");
        return;
    }

    settings::AppSettings doc = settings::load();
    doc.llm.api_key = std::string("first");
    ASSERT_TRUE(succeeded(settings::save(doc)));
    EXPECT_EQ(settings::load().llm.api_key, "first");
    doc.llm.api_key = std::string("second");
    ASSERT_TRUE(succeeded(settings::save(doc)));
    EXPECT_EQ(settings::load().llm.api_key, "second");
    EXPECT_EQ(must_read(*store, "gemini_api_key"), "second");

    auto env = child_environment();
    env.insert(QStringLiteral("SONVIK_TEST_SERVICE"), QString::fromStdString(service));
    expect_child_passes(QCoreApplication::applicationFilePath(),
                        {current_test_filter(), CHILD_ARG + "writer"}, env);
    // This copy keeps what it last saw until it starts again.
    EXPECT_EQ(settings::load().llm.api_key, "second");
    expect_child_passes(QCoreApplication::applicationFilePath(),
                        {current_test_filter(), CHILD_ARG + "reader"}, env);
    EXPECT_TRUE(succeeded(store->remove("gemini_api_key")));
}

#include "support/private_pulse.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/process.h"
#include "support/test_home.h"

extern char** environ;

namespace sonvik::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool on_path(const char* program) {
    auto run = core::run_process({"sh", "-c", "command -v \"$1\"", "sh", program});
    return run && run->success();
}

}  // namespace

PrivatePulse::PrivatePulse(std::vector<std::string> modules) : modules_(std::move(modules)) {
    if (!on_path("pulseaudio") || !on_path("pactl"))
        return;
    fs::path run = home() / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    write_file(home() / "client.conf", "autospawn = no\n");
    set_env("XDG_RUNTIME_DIR", run.c_str());
    set_env("PULSE_STATE_PATH", (home() / "state").c_str());
    set_env("PULSE_CLIENTCONFIG", (home() / "client.conf").c_str());
    set_env("PULSE_SERVER", ("unix:" + (run / "pulse/native").string()).c_str());
    set_env("DISPLAY", nullptr);
    // Another test's server may hold the server's name on the shared session bus.
    set_env("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ready_ = spawn();
}

PrivatePulse::~PrivatePulse() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The rest of the test process goes on with its own server and session bus.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
        test::set_env(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
}

bool PrivatePulse::spawn() {
    std::vector<std::string> args = {"pulseaudio",
                                     "--daemonize=no",
                                     "-n",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--log-target=stderr",
                                     "--load=module-native-protocol-unix auth-anonymous=1"};
    for (const std::string& module : modules_)
        args.push_back("--load=" + module);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = (home() / "pulse.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // it gave up (see pulse.log)
            return false;
        }
        if (pactl({"info"}))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void PrivatePulse::kill(int signal) {
    if (pid_ <= 0)
        return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ready_ = false;
}

bool PrivatePulse::restart() {
    kill();
    ready_ = spawn();
    return ready_;
}

std::optional<std::string> PrivatePulse::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> command = {"pactl"};
    command.insert(command.end(), args.begin(), args.end());
    auto run = core::run_process(command, {.environment = {{"LC_ALL", "C"}}, .time_limit = 2s});
    if (!run || !run->success())
        return std::nullopt;
    return run->stdout_text;
}

std::string PrivatePulse::mute() const {
    return pactl({"get-sink-mute", "@DEFAULT_SINK@"}).value_or("unreadable");
}

std::string PrivatePulse::mute_of(const std::string& sink) const {
    return pactl({"get-sink-mute", sink}).value_or("unreadable");
}

void PrivatePulse::set_env(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    test::set_env(name, value);
}

}  // namespace sonvik::test

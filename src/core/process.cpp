#include "core/process.h"

#include "core/child_environment.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

namespace sonvik::core {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int ends[2];
    // Close-on-exec on both ends: the child gets its copy of the write end only through the
    // dup2 onto 1 or 2, and no other child started meanwhile inherits either end.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return fail("cannot create a pipe: {}", std::strerror(errno));
    Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
    // Only our end is non-blocking; the child writes as it normally would.
    int flags = ::fcntl(pipe.read.get(), F_GETFL);
    ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK);
    return pipe;
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Reads what the pipe holds now. Returns false once the writer has closed it.
bool read_available(const UniqueFd& fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& arguments,
                                  const ProcessOptions& options) {
    if (arguments.empty() || arguments.front().empty())
        return fail("no program to run");
    const std::string& program = arguments.front();

    auto out = make_pipe();
    if (!out)
        return core::failed(out);
    auto err = make_pipe();
    if (!err)
        return core::failed(err);

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
    // Descriptors that other parts of the process opened without close-on-exec stay ours.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    SpawnAttributes attributes;
    sigset_t signal_set;
    sigemptyset(&signal_set);
    posix_spawnattr_setsigmask(attributes.get(), &signal_set);
    // Ignored signals survive exec; the child starts with every disposition at its default.
    sigfillset(&signal_set);
    posix_spawnattr_setsigdefault(attributes.get(), &signal_set);
    // A group of its own, so running over the limit kills what the child started as well,
    // and nothing is left holding our pipes.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    posix_spawnattr_setflags(
        attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_strings = arguments;
    std::vector<std::string> env_strings = child_environment(options.environment);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);

    pid_t pid = -1;
    const Clock::time_point deadline = Clock::now() + options.time_limit;
    if (int rc = posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                              envp.data());
        rc != 0)
        return fail("cannot start {}: {}", program, std::strerror(rc));
    out->write.reset();
    err->write.reset();

    // Readable once the child has ended, even while something it started keeps our pipes
    // open. Without pidfds (old kernels) the loop polls the child instead.
    UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Readable once a stop is requested, which wakes the wait below.
    UniqueFd stopped;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (options.stop.stop_possible()) {
        stopped = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        on_stop.emplace(options.stop, std::function<void()>([fd = stopped.get()] {
                            const uint64_t one = 1;
                            [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
                        }));
    }

    ProcessOutput result;
    UniqueFd* streams[2] = {&out->read, &err->read};
    std::string* texts[2] = {&result.stdout_text, &result.stderr_text};
    int status = 0;
    for (;;) {
        if (pid_t done = ::waitpid(pid, &status, WNOHANG); done == pid) {
            // What the child wrote before it ended is in the pipes; take that and go.
            for (int i = 0; i < 2; ++i)
                if (*streams[i])
                    read_available(*streams[i], *texts[i]);
            break;
        }
        if (options.stop.stop_requested()) {
            ::kill(-pid, SIGKILL);
            wait_for(pid);
            return fail("{} was ended: a stop was requested", program);
        }
        auto now = Clock::now();
        if (now >= deadline) {
            ::kill(-pid, SIGKILL);
            wait_for(pid);
            return fail("{} did not finish within {} ms and was killed", program,
                        options.time_limit.count());
        }
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int timeout = static_cast<int>(std::min<long long>(remaining, child ? remaining : 10));

        pollfd fds[4] = {{streams[0]->get(), POLLIN, 0},
                         {streams[1]->get(), POLLIN, 0},
                         {child.get(), POLLIN, 0},
                         {stopped.get(), POLLIN, 0}};
        if (::poll(fds, 4, timeout) < 0 && errno != EINTR) {
            std::string reason = std::strerror(errno);
            ::kill(-pid, SIGKILL);
            wait_for(pid);
            return fail("cannot wait for {}: {}", program, reason);
        }
        for (int i = 0; i < 2; ++i) {
            if (*streams[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !read_available(*streams[i], *texts[i]))
                streams[i]->reset();
        }
    }

    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace sonvik::core

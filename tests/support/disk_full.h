#pragma once

#include <sys/resource.h>

#include <csignal>

namespace sonvik::test {

// While this lives, no file this process (or a child it starts) writes can grow past `bytes`,
// as on a full disk: a write beyond that fails with EFBIG. The signal the kernel sends with
// it is ignored meanwhile.
class DiskFull {
public:
    explicit DiskFull(rlim_t bytes = 0) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit full = saved_;
        full.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &full);
    }
    ~DiskFull() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, handler_);
    }
    DiskFull(const DiskFull&) = delete;
    DiskFull& operator=(const DiskFull&) = delete;

private:
    void (*handler_)(int);
    rlimit saved_{};
};

}  // namespace sonvik::test

/*
 * Closes descriptors exactly when their owner lets go, and loops over partial writes until all
 * bytes are out.
 */
#include "core/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace sonvik::core {

void UniqueFd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool UniqueFd::close() {
    // The descriptor is given up before the result is known, so the destructor cannot close it
    // again even after a failure; an empty object returns false.
    return ::close(std::exchange(fd_, -1)) == 0;
}

bool write_all(int fd, const void* data, std::size_t size) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool pwrite_all(int fd, const void* data, std::size_t size, off_t offset) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        // pwrite does not move the file's own position, so the offset must advance with the data.
        offset += n;
    }
    return true;
}

}  // namespace sonvik::core

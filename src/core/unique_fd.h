#pragma once

#include <sys/types.h>

#include <cstddef>
#include <utility>

namespace sonvik::core {

// Owns a file descriptor and closes it on every way out.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    void reset();
    // Closes now, for writers that must know whether the last write-out worked.
    bool close();

private:
    int fd_ = -1;
};

// Writes everything, retrying short and interrupted writes; false with errno set on failure.
bool write_all(int fd, const void* data, std::size_t size);
bool pwrite_all(int fd, const void* data, std::size_t size, off_t offset);

}  // namespace sonvik::core

#pragma once
// Descriptor ownership and opening paths, shared by readers and writers.
#include <sys/types.h>

#include <string>
#include <utility>

namespace orvatensors {

// Owns one descriptor and closes it once.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor now and reports whether the close succeeded.
    bool close();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// open() with O_CLOEXEC; a name holding a NUL byte is refused (EINVAL), since
// the call would open the shorter path before it.
int open_path(const std::string& path, int flags, mode_t mode = 0);

// The path for an error text, its NUL bytes spelled out.
std::string printable_path(const std::string& path);

}  // namespace orvatensors

#pragma once
// Descriptor ownership and the exact write shared by every file writer.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The path for an error text, its NUL bytes spelled out (a message ends at
// the first NUL on its way to Python).
std::string printable_path(const std::string& path);

// Source files opened read-only, once each however many tensors they serve.
class source_files {
public:
    // The descriptor of `name`, opened on first use; throws
    // "<name>: failed to open tensor source file".
    int get(const std::string& name);

private:
    std::unordered_map<std::string, unique_fd> open_;
};

// Writes all n bytes at the descriptor's position or throws
// "<label>: failed to write DIDIRE file".
void write_all(int fd, const void* data, std::uint64_t n, std::string_view label);

}  // namespace orvatensors

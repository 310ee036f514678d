#include "container/file_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace orvatensors {

void unique_fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool unique_fd::close() {
    if (fd_ < 0) return true;
    // Linux releases the descriptor even when close is interrupted.
    return ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR;
}

void write_all(int fd, const void* data, std::uint64_t n, std::string_view label) {
    // write() moves at most this much per call on Linux anyway.
    constexpr std::uint64_t max_write = 1ull << 30;
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::uint64_t done = 0; done < n;) {
        const ssize_t wrote = ::write(fd, p + done, std::min(n - done, max_write));
        if (wrote <= 0) throw std::runtime_error(std::string(label) + ": failed to write DIDIRE file");
        done += static_cast<std::uint64_t>(wrote);
    }
}

}  // namespace orvatensors

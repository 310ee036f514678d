#include "container/file_io.hpp"

#include <fcntl.h>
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

int open_path(const std::string& path, int flags, mode_t mode) {
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

std::string printable_path(const std::string& path) {
    std::string text;
    for (char c : path) {
        if (c == '\0')
            text += "\\0";
        else
            text += c;
    }
    return text;
}

int source_files::get(const std::string& name) {
    auto found = open_.find(name);
    if (found == open_.end()) {
        unique_fd fd(open_path(name, O_RDONLY));
        if (!fd) throw std::runtime_error(printable_path(name) + ": failed to open tensor source file");
        found = open_.emplace(name, std::move(fd)).first;
    }
    return found->second.get();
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

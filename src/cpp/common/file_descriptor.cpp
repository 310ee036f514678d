/*
 * Closes owned descriptors and opens paths, marking each new descriptor close-on-exec so that
 * programs started later do not inherit it.
 */
#include "common/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvatensors {

void unique_fd::reset(int fd) {
    // fd must not be the descriptor already held: it would be closed and then stored.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool unique_fd::close() {
    // Holding nothing counts as success, so a repeated call returns true.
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
        if (c == '\0') text += "\\0";
        else text += c;
    }
    return text;
}

}  // namespace orvatensors

#pragma once
// One positioned read as the readers issue it: a signal that interrupts the
// call is not a failure, so the call is repeated.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace orvatensors {

inline ssize_t pread_retrying(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
    ssize_t got;
    do {
        got = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace orvatensors

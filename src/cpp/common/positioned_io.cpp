#include "common/positioned_io.hpp"

#include <unistd.h>

#include <algorithm>

namespace orvatensors {
namespace {

// Linux moves at most this much in one call; larger asks are split.
constexpr std::uint64_t largest_single_read = 0x7ffff000;

}  // namespace

positioned_read_result read_at_most(int fd, void* buffer, std::uint64_t n, std::uint64_t offset) {
    positioned_read_result result;
    auto* out = static_cast<unsigned char*>(buffer);
    while (result.bytes < n) {
        const std::uint64_t ask = std::min(n - result.bytes, largest_single_read);
        const ssize_t got = ::pread(fd, out + result.bytes, ask, static_cast<off_t>(offset + result.bytes));
        if (got < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        if (got == 0) break;
        result.bytes += static_cast<std::uint64_t>(got);
    }
    return result;
}

}  // namespace orvatensors

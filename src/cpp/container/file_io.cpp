/*
 * Identifies files by device and inode, opens each source once and keeps its descriptor, and
 * writes buffers in full.
 */
#include "container/file_io.hpp"
#include "common/failure.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvatensors {

std::optional<file_identity> identify_file(const std::string& path) {
    struct stat st{};
    // c_str() would end at an embedded NUL and look up a different, shorter path.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_identity{st.st_dev, st.st_ino};
}

int source_files::get(const std::string& name) {
    auto found = open_.find(name);
    if (found == open_.end()) {
        // The table takes ownership only after a successful open, so a failed name is not
        // remembered. Callers borrow the descriptor and must not close it.
        unique_fd fd(open_path(name, O_RDONLY));
        if (!fd) fail(printable_path(name) + ": failed to open tensor source file");
        found = open_.emplace(name, std::move(fd)).first;
    }
    return found->second.get();
}

void write_all(int fd, const void* data, std::uint64_t n, std::string_view label) {
    // write() moves at most this much per call on Linux anyway.
    constexpr std::uint64_t max_write = 1ull << 30;
    const auto* p = static_cast<const std::uint8_t*>(data);
    // write() may accept fewer bytes than asked, so each round resumes after those already
    // written.
    for (std::uint64_t done = 0; done < n;) {
        const ssize_t wrote = ::write(fd, p + done, std::min(n - done, max_write));
        if (wrote <= 0) fail(std::string(label) + ": failed to write DIDIRE file");
        done += static_cast<std::uint64_t>(wrote);
    }
}

}  // namespace orvatensors

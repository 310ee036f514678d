#pragma once
// The one positioned read of the module. It asks for all n bytes at offset
// and continues after short reads until they arrived, the file ended or the
// call failed. A signal that interrupts the call is no failure: the call is
// repeated. Callers add their own messages.
#include <cerrno>
#include <cstdint>
#include <optional>

namespace orvatensors {

struct positioned_read_result {
    std::uint64_t bytes = 0;  // read before the end of the file or the error
    int error = 0;            // errno of the failed call, 0 when none failed

    bool complete(std::uint64_t asked) const { return error == 0 && bytes == asked; }
};

positioned_read_result read_at_most(int fd, void* buffer, std::uint64_t n, std::uint64_t offset);

// How read_from_storage treats the page cache.
enum class storage_reads : int {
    buffered = 0,  // every byte through the page cache
    uncached = 1,  // what the cache holds from it, the rest around it
    direct = 2,    // every byte around it (where the file system lets it)
};

// The same read as read_at_most, of a file open twice: `fd` as usual and
// `direct_fd` with O_DIRECT (-1 when it could not be). With `uncached`,
// runs of pages the page cache lacks are read around the cache where the
// memory falls on the file's blocks alike (its O_DIRECT alignment): straight
// from the device into `buffer`, all but the edge blocks, which come
// through an aligned block of this thread. That is the device's speed
// without filling the cache and copying from it. What the cache holds,
// memory that does not fall alike (a copy through a block would cost what
// the cache's copy does, and keep the device waiting meanwhile), and
// everything when the file system refuses such reads, goes through `fd`.
// With `direct`, every byte goes around the cache, through the thread's
// block where it cannot land straight.
positioned_read_result read_from_storage(int fd, int direct_fd, void* buffer, std::uint64_t n, std::uint64_t offset,
                                         storage_reads mode);

// How the process reads from storage where callers hold only a descriptor:
// "ORVATENSORS_DIRECT_READS" as set when first asked ("never", "always",
// else "auto": uncached).
storage_reads storage_reads_of_process();

// read_from_storage for callers that hold only `fd`, in the process's mode:
// where the cache lacks enough of the range to be worth it, the file is
// opened a second time with O_DIRECT for this read (through /proc/self/fd,
// so the very file the descriptor holds).
positioned_read_result read_from_storage(int fd, void* buffer, std::uint64_t n, std::uint64_t offset);

struct page_cache_count {
    std::uint64_t cached = 0;  // pages of the range the page cache holds
    std::uint64_t pages = 0;   // pages of the range
};

// How much of [offset, offset + n) of the file the page cache holds, asked
// without reading or faulting anything in; nullopt where the kernel cannot
// tell. Files the process could not write count as cached throughout
// where the kernel will not tell about them.
std::optional<page_cache_count> pages_in_cache(int fd, std::uint64_t offset, std::uint64_t n);

}  // namespace orvatensors

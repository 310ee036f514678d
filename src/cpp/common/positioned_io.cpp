#include "common/positioned_io.hpp"

#include <fcntl.h>

#include <linux/mman.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_descriptor.hpp"

namespace orvatensors {
namespace {

// Linux moves at most this much in one call; larger asks are split.
constexpr std::uint64_t largest_single_read = 0x7ffff000;
// Reads around the cache start, end and land on multiples of the file's
// block for such reads (what statx tells, else this: the largest logical
// block of common devices, which serves every smaller one too).
constexpr std::uint64_t largest_block_bytes = 4096;
constexpr std::uint64_t bounce_bytes = 4 << 20;
// Shorter runs of uncached pages go through the cache: its read-ahead
// serves them as well, and they would cost a block read each.
constexpr std::uint64_t shortest_direct_run = 256 << 10;
constexpr std::uint64_t largest_direct_read = 64 << 20;

struct free_block {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};

// This thread's aligned block for the edges of reads around the cache; null
// when memory is short (the caller then reads through the cache).
std::uint8_t* bounce_block() {
    thread_local std::unique_ptr<std::uint8_t, free_block> block(
        static_cast<std::uint8_t*>(std::aligned_alloc(largest_block_bytes, bounce_bytes)));
    return block.get();
}

std::uint64_t page_bytes() {
    static const std::uint64_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::uint64_t>(size) : std::uint64_t{4096};
    }();
    return page;
}

// Which pages of [first, first + span) the page cache holds (first and span
// whole pages), asked of a mapping that is never touched. Empty when the
// kernel cannot tell; it says "all" where it will not tell (files the
// process could not write), which keeps such reads as they were.
std::vector<unsigned char> resident_pages(int fd, std::uint64_t first, std::uint64_t span) {
    void* mapping = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(first));
    if (mapping == MAP_FAILED) return {};
    std::vector<unsigned char> pages(span / page_bytes());
    const bool known = ::mincore(mapping, span, pages.data()) == 0;
    ::munmap(mapping, span);
    if (!known) return {};
    return pages;
}

// Whether memory at `into` and the file at `offset` fall alike on blocks.
bool lands_straight(const std::uint8_t* into, std::uint64_t offset, std::uint64_t block) {
    return (reinterpret_cast<std::uintptr_t>(into) - offset) % block == 0;
}

// One read around the cache; retried when interrupted. Any failure counts
// as `refused`: file systems refuse such reads in several ways (EINVAL
// most often), and the read through the cache that follows reports a
// fault of the file itself.
long direct_call(int direct_fd, void* into, std::uint64_t n, std::uint64_t offset, bool& refused) {
    while (true) {
        const ssize_t got = ::pread(direct_fd, into, n, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        refused = true;
        return -1;
    }
}

// The block that reads of the file around the cache must start, end and land on.
std::uint64_t direct_block_bytes(int fd) {
    struct statx about{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &about) != 0 || (about.stx_mask & STATX_DIOALIGN) == 0)
        return largest_block_bytes;
    const std::uint64_t block = std::max(about.stx_dio_mem_align, about.stx_dio_offset_align);
    // A power of two that divides the bounce block, or the largest.
    return block != 0 && (block & (block - 1)) == 0 && block <= largest_block_bytes ? block : largest_block_bytes;
}

// [offset, offset + n) of the file into out, around the cache. Stops early
// at the end of the file, at an error, or where the file system refuses
// (then `refused`; what arrived stays counted).
positioned_read_result read_around_cache(int direct_fd, std::uint8_t* out, std::uint64_t n, std::uint64_t offset,
                                         std::uint64_t block_bytes, bool& refused) {
    positioned_read_result result;
    std::uint8_t* bounce = bounce_block();
    if (bounce == nullptr) {
        refused = true;
        return result;
    }
    const bool alike = lands_straight(out, offset, block_bytes);
    while (result.bytes < n) {
        const std::uint64_t at = offset + result.bytes;
        std::uint8_t* into = out + result.bytes;
        const std::uint64_t left = n - result.bytes;
        if (alike && at % block_bytes == 0 && left >= block_bytes) {
            const std::uint64_t ask = std::min(left / block_bytes * block_bytes, largest_direct_read);
            const long got = direct_call(direct_fd, into, ask, at, refused);
            if (got <= 0) return result;
            result.bytes += static_cast<std::uint64_t>(got);
            continue;
        }
        const std::uint64_t start = at / block_bytes * block_bytes;
        const std::uint64_t skip = at - start;
        // Where the addresses fall alike, only the edge block: the rest goes straight.
        const std::uint64_t wanted = alike ? std::min(left, block_bytes - skip) : std::min(left, bounce_bytes - skip);
        const std::uint64_t ask = (skip + wanted + block_bytes - 1) / block_bytes * block_bytes;
        const long got = direct_call(direct_fd, bounce, ask, start, refused);
        if (got <= 0 || static_cast<std::uint64_t>(got) <= skip) return result;
        const std::uint64_t take = std::min(wanted, static_cast<std::uint64_t>(got) - skip);
        std::memcpy(into, bounce + skip, take);
        result.bytes += take;
        if (take < wanted) return result;  // the file ended
    }
    return result;
}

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

namespace {

// The runs of [offset, offset + n), each cached or not; runs the cache
// lacks that are too short to go around it count as cached. Empty when the
// kernel cannot tell.
struct run {
    std::uint64_t begin, end;
    bool cached;
};

// How many pages of [offset, offset + n) the page cache holds, by one call
// that maps nothing; nullopt where the kernel does not answer (before 6.5,
// or files it will not tell about).
std::optional<std::uint64_t> cached_pages(int fd, std::uint64_t n, std::uint64_t offset) {
#ifdef SYS_cachestat
    cachestat_range range{offset, n};
    struct cachestat counts{};
    if (::syscall(SYS_cachestat, fd, &range, &counts, 0) == 0) return counts.nr_cache;
#endif
    return std::nullopt;
}

// The whole pages [first, first + span) that hold [offset, offset + n).
struct page_range {
    std::uint64_t first;
    std::uint64_t span;
};

page_range pages_holding(std::uint64_t offset, std::uint64_t n) {
    const std::uint64_t page = page_bytes();
    const std::uint64_t first = offset / page * page;
    return {first, (offset + n - first + page - 1) / page * page};
}

std::vector<run> cache_runs(int fd, std::uint64_t n, std::uint64_t offset) {
    const std::uint64_t page = page_bytes();
    const auto [first, span] = pages_holding(offset, n);
    // The whole range cached, or none of it, is told without a mapping:
    // a mapping made and removed for every read stalls the faults of the
    // threads that fill memory meanwhile.
    if (const auto cached = cached_pages(fd, span, first)) {
        if (*cached >= span / page) return {{offset, offset + n, true}};
        if (*cached == 0) return {{offset, offset + n, n < shortest_direct_run}};
    }
    std::vector<run> runs;
    const std::vector<unsigned char> pages = resident_pages(fd, first, span);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const bool cached = (pages[i] & 1) != 0;
        const std::uint64_t begin = std::max(offset, first + i * page);
        const std::uint64_t end = std::min(offset + n, first + (i + 1) * page);
        if (!runs.empty() && runs.back().cached == cached) {
            runs.back().end = end;
        } else {
            runs.push_back({begin, end, cached});
        }
    }
    for (run& r : runs)
        if (r.end - r.begin < shortest_direct_run) r.cached = true;
    return runs;
}

// Reads the runs into out (at offset). Under `uncached`, a run the cache
// lacks goes around it only where the memory falls on blocks alike with the
// file, so that all but its edge blocks land straight: through a block of
// this thread it would cost a copy as the cache does, and the device waits
// while it is made. Under `direct` every run goes around the cache.
positioned_read_result read_runs(int fd, int direct_fd, std::uint8_t* out, std::uint64_t offset,
                                 const std::vector<run>& runs, storage_reads mode) {
    positioned_read_result result;
    bool refused = direct_fd < 0;
    const std::uint64_t block = direct_block_bytes(fd);
    for (const run& r : runs) {
        const std::uint64_t length = r.end - r.begin;
        std::uint8_t* into = out + (r.begin - offset);
        positioned_read_result got;
        if (!r.cached && !refused && (mode == storage_reads::direct || lands_straight(into, r.begin, block))) {
            got = read_around_cache(direct_fd, into, length, r.begin, block, refused);
            if (refused && got.bytes < length) {
                const positioned_read_result rest = read_at_most(fd, into + got.bytes, length - got.bytes,
                                                                 r.begin + got.bytes);
                got.bytes += rest.bytes;
                got.error = rest.error;
            }
        } else {
            got = read_at_most(fd, into, length, r.begin);
        }
        result.bytes += got.bytes;
        result.error = got.error;
        if (!got.complete(length)) break;
    }
    return result;
}

}  // namespace

positioned_read_result read_from_storage(int fd, int direct_fd, void* buffer, std::uint64_t n, std::uint64_t offset,
                                         storage_reads mode) {
    if (direct_fd < 0 || mode == storage_reads::buffered || n == 0) return read_at_most(fd, buffer, n, offset);
    const std::vector<run> runs = mode == storage_reads::direct ? std::vector<run>{{offset, offset + n, false}}
                                                                : cache_runs(fd, n, offset);
    if (runs.empty()) return read_at_most(fd, buffer, n, offset);
    return read_runs(fd, direct_fd, static_cast<std::uint8_t*>(buffer), offset, runs, mode);
}

storage_reads storage_reads_of_process() {
    static const storage_reads mode = [] {
        const char* text = std::getenv("ORVATENSORS_DIRECT_READS");
        const std::string value = text == nullptr ? "" : text;
        if (value == "never") return storage_reads::buffered;
        if (value == "always") return storage_reads::direct;
        return storage_reads::uncached;
    }();
    return mode;
}

positioned_read_result read_from_storage(int fd, void* buffer, std::uint64_t n, std::uint64_t offset) {
    const storage_reads mode = storage_reads_of_process();
    if (mode == storage_reads::buffered || n == 0 ||
        (mode == storage_reads::uncached &&
         (n < shortest_direct_run ||
          !lands_straight(static_cast<std::uint8_t*>(buffer), offset, direct_block_bytes(fd)))))
        return read_at_most(fd, buffer, n, offset);
    const std::vector<run> runs = mode == storage_reads::direct ? std::vector<run>{{offset, offset + n, false}}
                                                                : cache_runs(fd, n, offset);
    if (std::none_of(runs.begin(), runs.end(), [](const run& r) { return !r.cached; }))
        return read_at_most(fd, buffer, n, offset);
    const unique_fd direct(open_path("/proc/self/fd/" + std::to_string(fd), O_RDONLY | O_DIRECT));
    return read_runs(fd, direct.get(), static_cast<std::uint8_t*>(buffer), offset, runs, mode);
}

std::optional<page_cache_count> pages_in_cache(int fd, std::uint64_t offset, std::uint64_t n) {
    if (n == 0) return page_cache_count{};
    const auto [first, span] = pages_holding(offset, n);
    if (const auto cached = cached_pages(fd, span, first)) return page_cache_count{*cached, span / page_bytes()};
    const std::vector<unsigned char> pages = resident_pages(fd, first, span);
    if (pages.empty()) return std::nullopt;
    const auto cached = static_cast<std::uint64_t>(
        std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; }));
    return page_cache_count{cached, pages.size()};
}

}  // namespace orvatensors

/*
 * Serves each read request on its own worker thread, which moves the file range piece by piece
 * through its region of one shared host buffer, or straight into the destination when the function
 * table is the CPU one. A submission takes an identifier, joins the previous worker of the same
 * slot, registers the identifier and only then starts the thread. The worker checks the range,
 * reads or maps the file, copies, and posts a single value that wait_read collects. The buffer is
 * allocated by the first submission that needs it and kept until the destructor, which joins the
 * workers before freeing it.
 */
#include "io/nogds_file_reader.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/failure.hpp"
#include "common/positioned_io.hpp"

namespace orvatensors {

namespace {

// Pieces this small are followed by a device synchronisation before the
// slot is refilled.
constexpr std::uint64_t synchronize_at_most = 65536;

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument("nogds_file_reader: " + text); }

// Owns one mapping and unmaps it on destruction, so every early return after a successful map
// still releases it. MAP_FAILED rather than null marks the empty state, because that is what mmap
// returns on failure. Copies are deleted since two owners would unmap the same range twice.
class file_mapping {
public:
    file_mapping() = default;
    file_mapping(const file_mapping&) = delete;
    file_mapping& operator=(const file_mapping&) = delete;
    ~file_mapping() {
        if (address_ != MAP_FAILED) ::munmap(address_, length_);
    }
    // The offset must be a multiple of the page size, so the caller rounds it down and lengthens
    // the range to match. The object must hold no mapping yet, as the address is overwritten.
    bool map(int fd, std::uint64_t offset, std::uint64_t length) {
        address_ = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
        length_ = length;
        return address_ != MAP_FAILED;
    }
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(address_); }

private:
    void* address_ = MAP_FAILED;
    std::uint64_t length_ = 0;
};

// The bytes a mapping of fd can reach, or -1 when that is not known (a
// descriptor that is neither a regular file nor a block device, for which the
// mapping itself decides).
std::int64_t mappable_size(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return st.st_size;
    // st_size does not give the capacity of a block device, so that is asked of the driver, in
    // bytes.
    std::uint64_t device_size = 0;
    if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &device_size) == 0)
        return static_cast<std::int64_t>(device_size);
    return -1;
}

// Copies n bytes of a file mapping into the slot through the kernel, which
// reports a page the file no longer backs (it shrank after the size check) as
// an error; a plain copy would take SIGBUS and end the process.
bool copy_from_mapping(std::uint8_t* region, const std::uint8_t* mapped, std::uint64_t n, int fd,
                       std::uint64_t file_offset) {
    // The kernel may copy fewer bytes than asked, so the loop goes on from the first byte not yet
    // copied. Both ranges lie in this process: the call is used for its error return, not to reach
    // another process.
    for (std::uint64_t done = 0; done < n;) {
        iovec local{region + done, n - done};
        iovec remote{const_cast<std::uint8_t*>(mapped + done), n - done};
        const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (got > 0) {
            done += static_cast<std::uint64_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Where the call is not allowed, the same bytes come from the file.
        if (got < 0 && (errno == ENOSYS || errno == EPERM))
            return read_at_most(fd, region + done, n - done, file_offset + done).complete(n - done);
        // Covers a page that is gone, and also a return of 0, which would otherwise repeat without
        // progress.
        return false;
    }
    return true;
}

// In the printed line, count is the number of bytes finished before the failing piece, l the size
// of that piece and c the outcome: -1 for an error, otherwise the bytes that did arrive before the
// file ended.
void print_pread_failure(int fd, const std::uint8_t* region, std::uint64_t file_offset, std::uint64_t done,
                         std::uint64_t chunk, long returned) {
    std::printf("nogds_file_reader._thread failed: pread(fd=%d, buffer=%p, offset=%lu, count=%li, l=%li), c=%li\n", fd,
                static_cast<const void*>(region), file_offset, static_cast<long>(done), static_cast<long>(chunk),
                returned);
}

// Offset and length stay signed so that negative values from the caller can still be recognised.
// dst is a reference to the worker's own copy of the buffer, which outlives the request.
struct request {
    std::int32_t fd;
    const gds_device_buffer& dst;
    std::int64_t file_offset;
    std::int64_t length;
    std::uint64_t ptr_off;
};

// Returns true only when all length bytes have reached the destination; an empty request with an
// accepted destination and a non-negative offset succeeds without touching the file. A failure
// part way returns false and leaves the earlier pieces in the destination.
bool run_request(const ext_funcs* funcs, const request& req, std::uint8_t* region, std::uint64_t slot_bytes,
                 bool use_mmap) {
    // The mapping path refuses negative ranges without a line.
    if (use_mmap && (req.file_offset < 0 || req.length < 0)) return false;
    const auto file_offset = static_cast<std::uint64_t>(req.file_offset);
    const auto length = static_cast<std::uint64_t>(req.length);
    std::uint64_t target_base = 0;
    try {
        // A negative length, taken unsigned, is refused here.
        target_base = req.dst.address_at(req.ptr_off, length);
    } catch (const std::out_of_range& refused) {
        std::printf("nogds_file_reader._thread: destination refused: %s\n", refused.what());
        return false;
    }
    if (req.file_offset < 0) {
        // What the positioned read itself would return for this offset.
        print_pread_failure(req.fd, region, file_offset, 0, std::min(slot_bytes, length), -1);
        return false;
    }

    file_mapping mapping;
    const std::uint8_t* mapped = nullptr;
    // An empty request maps nothing (a mapping of zero bytes fails).
    if (use_mmap && length != 0) {
        auto start = clock_type::now();
        long page = ::sysconf(_SC_PAGESIZE);
        std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
        // Mappings start on a page boundary. With 4096-byte pages and offset 10000, delta is 1808:
        // the mapping starts at 8192, is 1808 bytes longer than the request, and mapped skips
        // those 1808 bytes again.
        std::uint64_t delta = file_offset % page_size;
        // Pages past the end of the file would fault on first touch.
        std::int64_t size = mappable_size(req.fd);
        // The second test subtracts instead of adding offset and length, which could wrap; the
        // first test ensures the subtraction cannot. For a size of 100, offset 90 and length 20,
        // only 10 bytes remain, so the request is refused. An unknown size (-1) skips both tests.
        if (size >= 0 && (file_offset > static_cast<std::uint64_t>(size) ||
                          length > static_cast<std::uint64_t>(size) - file_offset)) {
            std::printf("nogds_file_reader._thread: mmap(fd=%d, offset=%lu, length=%lu) runs past the end of the file "
                        "(size=%ld)\n",
                        req.fd, file_offset, length, static_cast<long>(size));
            return false;
        }
        if (!mapping.map(req.fd, file_offset - delta, length + delta)) {
            std::printf("nogds_file_reader._thread: mmap(fd=%d, offset=%lu, length=%lu) failed\n", req.fd, file_offset,
                        length);
            return false;
        }
        mapped = mapping.data() + delta;
        if (debugging())
            std::printf("[DEBUG] nogds_file_reader._thread: mmap, fd=%d, offset=%lu, length=%lu, elapsed=%ld us\n",
                        req.fd, file_offset, length, elapsed_us(start));
    }

    // Into host memory the runtime's copy is a plain memory copy: the bytes
    // land in the destination at once, without the pass through the slot.
    const bool host_destination = funcs == &cpu_funcs;
    // With slots of 1048576 bytes, a request of 2500000 bytes runs as two full pieces and a last
    // one of 402848. done advances only after a piece has been read and copied, so it is also the
    // offset of the next piece in both file and destination.
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t chunk = std::min(slot_bytes, length - done);
        void* target = as_pointer(target_base + done);
        std::uint8_t* landing = host_destination ? static_cast<std::uint8_t*>(target) : region;
        auto t0 = clock_type::now();
        if (mapped != nullptr) {
            if (!copy_from_mapping(landing, mapped + done, chunk, req.fd, file_offset + done)) {
                std::printf("nogds_file_reader._thread: mmap(fd=%d, offset=%lu, length=%lu) could not be read at "
                            "count=%li: the file no longer holds it\n",
                            req.fd, file_offset, length, static_cast<long>(done));
                return false;
            }
        } else {
            const positioned_read_result got = read_at_most(req.fd, landing, chunk, file_offset + done);
            // A short read counts as a failure even without an error code: the file ended before
            // the requested range did.
            if (!got.complete(chunk)) {
                print_pread_failure(req.fd, region, file_offset, done, chunk,
                                    got.error != 0 ? -1 : static_cast<long>(got.bytes));
                return false;
            }
        }
        auto t1 = clock_type::now();
        if (!host_destination) {
            gpu_status status = funcs->memcpy(target, region, chunk, memcpy_kind::host_to_device);
            if (status != 0) {
                std::printf("nogds_file_reader._thread: cudaMemcpy(%p, %p, %li) failed, err=%d\n", target,
                            static_cast<void*>(region), static_cast<long>(done), status);
                return false;
            }
        }
        // Runs before region is refilled and before the worker ends and gives up the slot, so a
        // short last piece is covered too. A table without this function skips the step.
        if (chunk <= synchronize_at_most && funcs->device_synchronize != nullptr) funcs->device_synchronize();
        done += chunk;
        if (debugging()) {
            auto copy_us = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1000;
            std::printf("[DEBUG] nogds_file_reader._thread: read (mmap=%d), fd=%d, offset=%lu, count=%li, c=%li, "
                        "copy=%ld us, cuda_copy=%ld us\n",
                        mapped != nullptr ? 1 : 0, req.fd, file_offset, static_cast<long>(done),
                        static_cast<long>(chunk), static_cast<long>(copy_us), elapsed_us(t1));
        }
    }
    return true;
}

}  // namespace

// Only works out sizes; the buffer itself waits for the first submission, so a reader can be
// constructed before a GPU runtime is loaded.
nogds_file_reader::nogds_file_reader(bool use_mmap, std::uint64_t bounce_buffer_kib, std::int32_t max_threads,
                                     bool use_gpu, std::int32_t device)
    : funcs_(table_for(use_gpu)), device_(device) {
    if (max_threads < 1) refuse("max_threads must be at least 1, got " + std::to_string(max_threads));
    if (bounce_buffer_kib == 0) refuse("bounce_buffer_kib must be at least 1, got 0");
    const auto slot_count = static_cast<std::uint64_t>(max_threads);
    // Rounds up so that the slots together hold at least the requested size: 10 KiB over 4 threads
    // gives 3 KiB per slot and 12 KiB in all. Testing the remainder avoids adding to the dividend,
    // which could overflow.
    const std::uint64_t slot_kib = bounce_buffer_kib / slot_count + (bounce_buffer_kib % slot_count != 0 ? 1 : 0);
    std::uint64_t bytes = 0;
    // The first product is the total in KiB, the second in bytes. The LONG_MAX limit keeps the
    // later casts of the size to long exact.
    if (__builtin_mul_overflow(slot_kib, slot_count, &bytes) || __builtin_mul_overflow(bytes, 1024u, &bytes) ||
        bytes > static_cast<std::uint64_t>(LONG_MAX))
        refuse("a bounce buffer of " + std::to_string(bounce_buffer_kib) + " KiB over " + std::to_string(max_threads) +
               " threads is too large");
    bounce_buffer_bytes_ = bytes;
    states_.use_mmap = use_mmap;
    states_.slot_kib = slot_kib;
    states_.slot_count = slot_count;
}

// The workers hold raw pointers to states_ and write into the bounce buffer, so all of them must
// have ended before the buffer is freed. Results nobody collected are dropped with the reader.
nogds_file_reader::~nogds_file_reader() {
    auto start = clock_type::now();
    for (auto& worker : slots_)
        if (worker.joinable()) worker.join();
    slots_.clear();
    if (states_.bounce_buffer != nullptr) {
        funcs_->free_host(states_.bounce_buffer);
        if (debugging())
            std::printf("[DEBUG] cudaFreeHost, addr=%p, size=%li\n", static_cast<void*>(states_.bounce_buffer),
                        static_cast<long>(bounce_buffer_bytes_));
        metrics_sub_bounce_buffer(bounce_buffer_bytes_);
        states_.bounce_buffer = nullptr;
    }
    if (debugging()) std::printf("[DEBUG] ~nogds_file_reader: elapsed=%ld us\n", elapsed_us(start));
}

// Called with submit_mutex_ held. On failure bounce_buffer stays null, so the next submission
// tries again; the metric is raised only on success, and the destructor lowers it by the same
// amount.
bool nogds_file_reader::allocate_bounce_buffer() {
    const auto size = static_cast<long>(bounce_buffer_bytes_);
    // The GPU table is empty until the loader has run.
    if (funcs_->host_alloc == nullptr || funcs_->free_host == nullptr || funcs_->memcpy == nullptr) {
        std::printf("nogds_file_reader.submit_read: cudaHostAlloc(%li) failed: no GPU runtime is loaded\n", size);
        return false;
    }
    auto start = clock_type::now();
    void* buffer = nullptr;
    if (funcs_->host_alloc(&buffer, bounce_buffer_bytes_, 0) != 0 || buffer == nullptr) {
        std::printf("nogds_file_reader.submit_read: cudaHostAlloc(%li) failed\n", size);
        return false;
    }
    states_.bounce_buffer = static_cast<std::uint8_t*>(buffer);
    metrics_add_bounce_buffer(bounce_buffer_bytes_);
    if (debugging())
        std::printf("[DEBUG] nogds_file_reader.submit_read: cudaHostAlloc, addr=%p, size=%li, elapsed=%ld us\n", buffer,
                    size, elapsed_us(start));
    return true;
}

// A slot is chosen by identifier, not by which one is idle: with 4 slots, request 5 takes slot 1
// and waits for request 1 even if slot 2 is free. The lock is held during that wait, so other
// submissions wait as well.
std::int32_t nogds_file_reader::submit_read(std::int32_t fd, const gds_device_buffer& dst, std::int64_t file_offset,
                                            std::int64_t length, std::uint64_t ptr_off) {
    std::lock_guard lock(submit_mutex_);
    // Stops before the increment could overflow, which keeps identifiers positive and unique for
    // the life of the reader.
    if (next_thread_id_ == INT32_MAX)
        throw std::runtime_error("nogds_file_reader.submit_read: request identifiers are exhausted");
    const std::int32_t id = next_thread_id_++;
    if (slots_.empty()) slots_.resize(states_.slot_count);
    if (states_.bounce_buffer == nullptr && !allocate_bounce_buffer()) return -1;
    std::thread& slot = slots_[static_cast<std::uint64_t>(id) % states_.slot_count];
    // The slot's region of the bounce buffer is free once its last worker ended.
    if (slot.joinable()) slot.join();
    // Must come before the thread starts: post ignores an identifier without an entry, so a fast
    // worker's result would be lost.
    states_.results.expect(id);
    try {
        slot = std::thread(&nogds_file_reader::thread_main, id, funcs_, device_, fd, dst, file_offset, length, ptr_off,
                           &states_);
    } catch (const std::system_error& error) {
        // No worker will post for this identifier, so its entry must go; a wait on it would never
        // end.
        states_.results.forget(id);
        throw std::runtime_error(std::string("nogds_file_reader.submit_read: could not start a worker thread: ") +
                                 error.what());
    }
    if (debugging()) std::printf("[DEBUG] nogds_file_reader.submit_read #3, thread_id=%d\n", id);
    return id;
}

// Takes no submit_mutex_, so a slow request does not hold up submissions from here. The worker is
// not joined either; that is left to the next request in its slot or to the destructor.
std::uint64_t nogds_file_reader::wait_read(std::int32_t thread_id) {
    return states_.results.collect(thread_id, "nogds_file_reader.wait_read: no pending or finished request with "
                                              "thread_id=" +
                                                  std::to_string(thread_id));
}

// The buffer comes by value: the worker keeps it alive.
void nogds_file_reader::thread_main(std::int32_t thread_id, const ext_funcs* funcs, std::int32_t device,
                                    std::int32_t fd,
                                    gds_device_buffer dst,  // NOLINT(performance-unnecessary-value-param)
                                    std::int64_t file_offset, std::int64_t length, std::uint64_t ptr_off,
                                    thread_states* states) {
    // The current device is a per-thread setting, so each new worker selects it before its first
    // copy. A negative device leaves the default in place.
    if (device >= 0 && funcs->set_device != nullptr) funcs->set_device(device);
    const std::uint64_t slot_bytes = states->slot_kib * 1024;
    // Must use the same modulo as submit_read, whose join is what makes this region exclusive.
    // With 4 slots of 3 KiB, identifier 6 gets slot 2, and its region starts at byte 6144.
    const std::uint64_t slot = static_cast<std::uint64_t>(thread_id) % states->slot_count;
    std::uint8_t* region = states->bounce_buffer + slot * slot_bytes;
    bool ok = run_request(funcs, request{fd, dst, file_offset, length, ptr_off}, region, slot_bytes, states->use_mmap);
    // Posted on failure too, as collect waits until a value arrives; 0 is the failure value.
    states->results.post(thread_id, ok ? dst.get_base_address() + ptr_off : 0);
}

}  // namespace orvatensors

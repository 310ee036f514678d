#include "container/chunk_decode.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/cores.hpp"
#include "common/failure.hpp"
#include "container/directories.hpp"
#include "container/payload_decode.hpp"

namespace orvatensors {
namespace {

// Below this many logical bytes a thread costs more than it saves.
constexpr std::uint64_t parallel_threshold = 1u << 20;

struct chunk_job {
    int fd;
    std::string_view label;
    std::string_view tensor_name;
    std::uint64_t header_length;
    std::uint32_t shuffle_elem_size;
    std::uint64_t dst_ptr;
    bool dst_is_gpu;
};

void decode_one_chunk(const chunk_job& job, const chunk_record& chunk) {
    const std::string what = "chunk " + std::to_string(chunk.chunk_id);
    stored_payload payload;
    std::uint64_t stored_end = 0;
    // An offset near 2^64 would otherwise wrap to the start of the file.
    if (__builtin_add_overflow(job.header_length, chunk.payload_offset, &payload.payload_offset) ||
        __builtin_add_overflow(payload.payload_offset, chunk.stored_size, &stored_end))
        fail_tensor(job.label, job.tensor_name, what + " payload range overflows");
    payload.stored_nbytes = chunk.stored_size;
    payload.logical_nbytes = chunk.logical_size;
    payload.tensor_flags = chunk.flags;
    payload.compression_codec = chunk.codec;
    payload.shuffle_elem_size = job.shuffle_elem_size;
    payload.checksum_type = chunk.checksum_type;
    payload.checksum = chunk.checksum;

    std::uint64_t destination = 0;
    std::uint64_t destination_end = 0;
    // A range that runs past the top of the address space is no memory.
    const bool fits = !__builtin_add_overflow(job.dst_ptr, chunk.logical_offset, &destination) &&
                      !__builtin_add_overflow(destination, chunk.logical_size, &destination_end);
    // A null base names no memory at any offset: every chunk then reports it,
    // as the first one would.
    if (job.dst_ptr == 0) destination = 0;
    // Host bytes are decoded in place when the destination is sound;
    // otherwise the usual checks below report it after the decode.
    std::uint8_t* landing = !job.dst_is_gpu && fits && destination != 0
                                ? reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(destination))
                                : nullptr;
    const host_bytes decoded = decode_stored_payload(job.fd, job.label, job.tensor_name, payload, what, landing);
    if (!fits) fail_tensor(job.label, job.tensor_name, "destination pointer overflows");
    copy_decoded_to_destination(destination, job.dst_is_gpu, decoded);
}

// Runs job(i) for every i below count on `workers` threads (the calling one
// among them), handing indexes out in ascending order. Indexes above a failed
// one are not started; since every index below the lowest failure is handed
// out and finished, the failure rethrown is the one a loop in order would
// have met first.
template <class Job>
void run_in_order_on_threads(std::size_t count, unsigned workers, const Job& job) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> stop_at{count};
    std::mutex failure_lock;
    std::size_t failed_index = count;
    std::exception_ptr failure_seen;
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= stop_at.load(std::memory_order_acquire)) return;
            try {
                job(i);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failure_lock);
                if (i < failed_index) {
                    failed_index = i;
                    failure_seen = std::current_exception();
                    stop_at.store(i, std::memory_order_release);
                }
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(workers > 0 ? workers - 1 : 0);
        for (unsigned w = 1; w < workers; ++w) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: fewer do the work
            }
        }
        work();
    }  // joins the helpers
    if (failure_seen) std::rethrow_exception(failure_seen);
}

}  // namespace

unsigned decode_worker_count(std::size_t chunk_count, std::uint64_t logical_nbytes) {
    if (chunk_count < 2 || logical_nbytes < parallel_threshold) return 1;
    return static_cast<unsigned>(std::clamp<std::size_t>(chunk_count, 1, process_cores()));
}

void decode_chunks_with_workers(int fd, std::string_view label, std::string_view tensor_name,
                                std::uint64_t header_length, std::span<const chunk_record> chunks,
                                std::uint64_t logical_nbytes, std::uint32_t shuffle_elem_size, std::uint64_t dst_ptr,
                                bool dst_is_gpu, unsigned workers) {
    validate_chunk_list(chunks, logical_nbytes, shuffle_elem_size, label, tensor_name);
    const chunk_job job{fd, label, tensor_name, header_length, shuffle_elem_size, dst_ptr, dst_is_gpu};
    // Device copies stay on the calling thread, one synchronised copy each.
    if (dst_is_gpu || workers <= 1) {
        for (const chunk_record& chunk : chunks) decode_one_chunk(job, chunk);
        return;
    }
    run_in_order_on_threads(chunks.size(), workers, [&](std::size_t i) { decode_one_chunk(job, chunks[i]); });
}

void decode_chunks(int fd, std::string_view label, std::string_view tensor_name, std::uint64_t header_length,
                   std::span<const chunk_record> chunks, std::uint64_t logical_nbytes, std::uint32_t shuffle_elem_size,
                   std::uint64_t dst_ptr, bool dst_is_gpu) {
    decode_chunks_with_workers(fd, label, tensor_name, header_length, chunks, logical_nbytes, shuffle_elem_size,
                               dst_ptr, dst_is_gpu, decode_worker_count(chunks.size(), logical_nbytes));
}

}  // namespace orvatensors

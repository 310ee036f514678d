#pragma once
// Reads file ranges into a gds_device_buffer without the direct-storage
// driver: one worker per request reads piece by piece into its own slot of
// one pinned bounce buffer (positioned reads or a memory mapping) and copies
// each piece to the destination through the reader's function table.
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/ext_funcs.hpp"
#include "io/device_buffer.hpp"
#include "io/request_results.hpp"

namespace orvatensors {

class nogds_file_reader {
public:
    // Throws std::invalid_argument for max_threads below 1, a bounce buffer
    // of 0 KiB, or one whose byte size does not fit in 64 bits.
    nogds_file_reader(bool use_mmap, std::uint64_t bounce_buffer_kib, std::int32_t max_threads, bool use_gpu,
                      std::int32_t device);
    ~nogds_file_reader();
    nogds_file_reader(const nogds_file_reader&) = delete;
    nogds_file_reader& operator=(const nogds_file_reader&) = delete;

    // The request's identifier, or -1 when the bounce buffer cannot be had
    // (the identifier is spent all the same).
    std::int32_t submit_read(std::int32_t fd, const gds_device_buffer& dst, std::int64_t file_offset,
                             std::int64_t length, std::uint64_t ptr_off);
    // base + ptr_off of the request's destination on success, 0 on failure.
    // Throws std::out_of_range for an identifier with no pending or finished
    // request.
    std::uint64_t wait_read(std::int32_t thread_id);

    struct thread_states {
        request_results<std::uint64_t> results;
        // Set once by the first successful submission, before any worker.
        std::uint8_t* bounce_buffer = nullptr;
        bool use_mmap = false;
        std::uint64_t slot_kib = 0;
        std::uint64_t slot_count = 0;
    };

private:
    static void thread_main(std::int32_t thread_id, const ext_funcs* funcs, std::int32_t device, std::int32_t fd,
                            gds_device_buffer dst, std::int64_t file_offset, std::int64_t length, std::uint64_t ptr_off,
                            thread_states* states);
    bool allocate_bounce_buffer();

    // Serialises submissions from Python threads that run without the
    // interpreter lock; guards next_thread_id_, slots_ and the bounce buffer.
    std::mutex submit_mutex_;
    std::int32_t next_thread_id_ = 1;
    std::vector<std::thread> slots_;
    const ext_funcs* funcs_;
    std::int32_t device_;
    std::uint64_t bounce_buffer_bytes_ = 0;
    thread_states states_;
};

}  // namespace orvatensors

#pragma once
// Reads file ranges of a registered file straight into a gds_device_buffer
// with the direct-storage driver, or with positioned reads into the
// destination when the reader's table has no driver read. One worker per
// request, at most max_threads at a time.
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/ext_funcs.hpp"
#include "io/device_buffer.hpp"
#include "io/file_handle.hpp"
#include "io/request_results.hpp"

namespace orvatensors {

class gds_file_reader {
public:
    // Throws std::invalid_argument for max_threads below 1.
    gds_file_reader(std::int32_t max_threads, bool use_gpu, std::int32_t device);
    ~gds_file_reader();
    gds_file_reader(const gds_file_reader&) = delete;
    gds_file_reader& operator=(const gds_file_reader&) = delete;

    std::int32_t submit_read(const gds_file_handle& fh, const gds_device_buffer& dst, std::uint64_t file_offset,
                             std::uint64_t length, std::uint64_t ptr_off, std::uint64_t file_size);
    // Bytes read, or -1 after a read error or a refused destination. Throws
    // std::out_of_range ("map::at") for an identifier with no pending or
    // finished request.
    std::int64_t wait_read(std::int32_t thread_id);

    struct thread_states {
        request_results<std::int64_t> results;
    };

private:
    static void thread_main(std::int32_t thread_id, const ext_funcs* funcs, std::int32_t device, gds_file_handle fh,
                            gds_device_buffer dst, std::uint64_t file_offset, std::uint64_t length,
                            std::uint64_t ptr_off, std::uint64_t file_size, thread_states* states);

    // Serialises calls from Python threads that run without the interpreter
    // lock; guards next_thread_id_, slots_ and slot_ids_.
    std::mutex call_mutex_;
    std::int32_t next_thread_id_ = 1;
    std::vector<std::thread> slots_;
    // The request whose worker each slot holds.
    std::vector<std::int32_t> slot_ids_;
    thread_states states_;
    std::int32_t max_threads_;
    const ext_funcs* funcs_;
    std::int32_t device_;
};

}  // namespace orvatensors

#include "io/gds_file_reader.hpp"

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/failure.hpp"
#include "common/positioned_io.hpp"

namespace orvatensors {

gds_file_reader::gds_file_reader(std::int32_t max_threads, bool use_gpu, std::int32_t device)
    : max_threads_(max_threads), funcs_(table_for(use_gpu)), device_(device) {
    if (max_threads < 1)
        throw std::invalid_argument("gds_file_reader: max_threads must be at least 1, got " +
                                    std::to_string(max_threads));
}

gds_file_reader::~gds_file_reader() {
    for (auto& worker : slots_)
        if (worker.joinable()) worker.join();
}

std::int32_t gds_file_reader::submit_read(const gds_file_handle& fh, const gds_device_buffer& dst,
                                          std::uint64_t file_offset, std::uint64_t length, std::uint64_t ptr_off,
                                          std::uint64_t file_size) {
    std::lock_guard lock(call_mutex_);
    if (next_thread_id_ == INT32_MAX)
        throw std::runtime_error("gds_file_reader.submit_read: request identifiers are exhausted");
    const std::int32_t id = next_thread_id_++;
    if (slots_.empty()) {
        slots_.resize(static_cast<std::size_t>(max_threads_));
        slot_ids_.resize(static_cast<std::size_t>(max_threads_));
    }
    const auto i = static_cast<std::size_t>(id % max_threads_);
    std::thread& slot = slots_[i];
    if (slot.joinable()) slot.join();
    states_.results.expect(id);
    slot_ids_[i] = id;
    try {
        slot = std::thread(&gds_file_reader::thread_main, id, funcs_, device_, fh, dst, file_offset, length, ptr_off,
                           file_size, &states_);
    } catch (const std::system_error& error) {
        states_.results.forget(id);
        throw std::runtime_error(std::string("gds_file_reader.submit_read: could not start a worker thread: ") +
                                 error.what());
    }
    return id;
}

std::int64_t gds_file_reader::wait_read(std::int32_t thread_id) {
    std::thread worker;
    {
        std::lock_guard lock(call_mutex_);
        // Checked first: an unknown identifier (zero and negative ones
        // included) must neither wait for another request's worker nor index
        // the slots.
        if (!states_.results.expected(thread_id)) throw std::out_of_range("map::at");
        // The request's own worker, if it still holds its slot. A later
        // request that took the slot joined it first, so its result is posted.
        const auto i = static_cast<std::size_t>(thread_id % max_threads_);
        if (slot_ids_[i] == thread_id && slots_[i].joinable()) worker = std::move(slots_[i]);
    }
    // Joined without the lock: a slow request must not hold up the calls of
    // other threads.
    if (worker.joinable()) worker.join();
    return states_.results.collect(thread_id, "map::at");
}

// The handle and the buffer come by value: the worker keeps them alive.
void gds_file_reader::thread_main(std::int32_t thread_id, const ext_funcs* funcs, std::int32_t device,
                                  gds_file_handle fh,     // NOLINT(performance-unnecessary-value-param)
                                  gds_device_buffer dst,  // NOLINT(performance-unnecessary-value-param)
                                  std::uint64_t file_offset, std::uint64_t length, std::uint64_t ptr_off,
                                  std::uint64_t file_size, thread_states* states) {
    if (device >= 0 && funcs->set_device != nullptr) funcs->set_device(device);
    const raw_gds_file_handle& file = fh.raw();
    ssize_t count = 0;
    std::uint64_t base = 0;
    auto t0 = clock_type::now();
    try {
        base = dst.address_at(ptr_off, length);
    } catch (const std::out_of_range& refused) {
        std::fprintf(stderr, "gds_file_reader._thread: destination refused: %s\n", refused.what());
        count = -1;
    }
    if (count == 0) {
        t0 = clock_type::now();
        std::uint64_t done = 0;
        // file_size ends the reads; it does not cut a read short, so that a
        // direct read may ask for a whole aligned block at the end of the file.
        while (done < length && file_offset < file_size && done < file_size - file_offset) {
            ssize_t r;
            if (funcs->read != nullptr) {
                r = funcs->read(file.cf_handle(), as_pointer(base), length - done,
                                static_cast<off_t>(file_offset + done), static_cast<off_t>(done));
            } else {
                const positioned_read_result got = read_at_most(file.fd(), as_pointer(base + done), length - done,
                                                                file_offset + done);
                r = got.error != 0 ? -1 : static_cast<ssize_t>(got.bytes);
                errno = got.error;
            }
            int read_errno = errno;
            if (debugging())
                std::printf("[DEBUG] gds_file_reader._thread: cuFileRead(fh, %p, length=%lu, off=%lu, ptr_off=%lu, "
                            "count=%zd)=%zd\n",
                            as_pointer(base), length, file_offset, ptr_off, static_cast<ssize_t>(done), r);
            if (r < 0) {
                count = -1;
                std::fprintf(stderr, "gds_file_reader._thread: cuFileRead returned an error: errno=%d\n", read_errno);
                break;
            }
            if (r == 0) break;
            done += static_cast<std::uint64_t>(r);
            count = static_cast<ssize_t>(done);
        }
    }
    auto t1 = clock_type::now();
    states->results.post(thread_id, count);
    if (debugging()) {
        auto read_us = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1000;
        std::printf("[DEBUG] gds_file_reader._thread: fh=%p, offset=%lu, length=%lu, count=%zd, read=%ld us, "
                    "notify=%ld us\n",
                    file.cf_handle(), file_offset, length, count, static_cast<long>(read_us), elapsed_us(t1));
    }
}

}  // namespace orvatensors

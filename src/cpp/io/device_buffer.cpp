/*
 * Computes addresses inside a caller's memory region and passes them to the driver and copy
 * functions of a table chosen at construction. Registration and deregistration turn an offset into
 * an address and reduce the driver's status to 0 or -1. The move within the buffer validates its
 * ranges, then makes two copies by way of a second buffer. Those three report failure with a
 * printed line and a return code, whereas the bounds-checked address lookup throws.
 */
#include "io/device_buffer.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "common/failure.hpp"

namespace orvatensors {

// Keeps a pointer to the shared table, not a copy of its slots. Each method reads its slot when
// called, so a slot filled after construction is still seen.
gds_device_buffer::gds_device_buffer(std::uint64_t base_address, std::uint64_t length, bool use_gpu)
    : pointer_(std::make_shared<const raw_device_pointer>(raw_device_pointer{base_address})), length_(length),
      funcs_(table_for(use_gpu)) {}

int gds_device_buffer::cufile_register(std::uint64_t offset, std::uint64_t length) const {
    void* addr = as_pointer(pointer_->base + offset);
    auto start = std::chrono::steady_clock::now();
    // An empty slot (the loader has not run) behaves as the fallback does.
    if (funcs_->buf_register != nullptr) {
        gds_status status = funcs_->buf_register(addr, length, 0);
        if (status.err != 0) {
            std::fprintf(stderr, "gds_device_buffer.cufile_register: cuFileBufRegister returned an error = %d\n",
                         status.err);
            return -1;
        }
    }
    if (debugging())
        std::printf("[DEBUG] gds_device_buffer.cufile_register: addr=%p, offset=%lu, length=%lu, register=%ld us\n",
                    addr, offset, length, elapsed_us(start));
    return 0;
}

// The driver finds a registration by its address alone, so offset must be the one given to
// cufile_register.
int gds_device_buffer::cufile_deregister(std::uint64_t offset) const {
    void* addr = as_pointer(pointer_->base + offset);
    auto start = std::chrono::steady_clock::now();
    if (funcs_->buf_deregister != nullptr) {
        gds_status status = funcs_->buf_deregister(addr);
        if (status.err != 0) {
            std::fprintf(stderr, "gds_device_buffer.cufile_deregister: cuFileBufDeregister (%p) returned an error=%d\n",
                         addr, status.err);
            return -1;
        }
    }
    if (debugging())
        std::printf("[DEBUG] gds_device_buffer.cufile_deregister: addr=%p, offset=%lu, elapsed=%ld us\n", addr, offset,
                    elapsed_us(start));
    return 0;
}

// All range checks come before the first copy, so a rejected request changes neither buffer.
int gds_device_buffer::memmove(std::uint64_t dst_off, std::uint64_t src_off, const gds_device_buffer& tmp,
                               std::uint64_t length) const {
    if (length_ < dst_off) {
        std::fprintf(stderr,
                     "gds_device_buffer.memmove: length is smaller than request dst_off, tmp.length=%lu, "
                     "_dst_off=%lu\n",
                     tmp.length_, dst_off);
        return -1;
    }
    if (length_ < src_off) {
        std::fprintf(stderr,
                     "gds_device_buffer.memmove: length is smaller than request dst_off, tmp.length=%lu, "
                     "_src_off=%lu\n",
                     tmp.length_, src_off);
        return -1;
    }
    if (tmp.length_ < length) {
        std::fprintf(stderr,
                     "gds_device_buffer.memmove: tmp is smaller than request length, tmp.length=%lu, length=%lu\n",
                     tmp.length_, length);
        return -1;
    }
    // The checks above ensure that neither offset exceeds length_, so these subtractions cannot
    // wrap, while offset + length could. With length_ 100, dst_off 90 and length 20, only 10 bytes
    // remain and the move is refused.
    if (length > length_ - dst_off || length > length_ - src_off) {
        std::fprintf(stderr,
                     "gds_device_buffer.memmove: range runs past the end of the buffer, length=%lu, dst_off=%lu, "
                     "src_off=%lu, request length=%lu\n",
                     length_, dst_off, src_off, length);
        return -1;
    }
    // An empty move succeeds here even when the table has no copy function.
    if (length == 0) return 0;
    if (funcs_->memcpy == nullptr) {
        std::printf("gds_device_buffer.memmove: no GPU runtime is loaded\n");
        return -1;
    }
    void* src = as_pointer(pointer_->base + src_off);
    void* dst = as_pointer(pointer_->base + dst_off);
    void* t = as_pointer(tmp.pointer_->base);
    auto start = std::chrono::steady_clock::now();
    // The whole source must be in tmp before the destination is written. Moving 8 bytes from
    // offset 0 to offset 4 overwrites source bytes 4 to 7, which by then survive in tmp. A failure
    // at this step returns before the destination is touched.
    gpu_status status = funcs_->memcpy(t, src, length, memcpy_kind::from_addresses);
    if (status != 0) {
        std::printf("gds_device_buffer.memmove: cudaMemcpy[0](tmp=%p, src=%p, length=%lu) failed, err=%d\n", t, src,
                    length, status);
        return -1;
    }
    status = funcs_->memcpy(dst, t, length, memcpy_kind::from_addresses);
    if (status != 0) {
        std::printf("gds_device_buffer.memmove: cudaMemcpy[1](dst=%p, tmp=%p, length=%lu) failed, err=%d\n", dst, t,
                    length, status);
        return -1;
    }
    if (debugging())
        std::printf("[DEBUG] gds_device_buffer.memmove: dst=%p, src=%p, tmp=%p, length=%lu, elapsed=%ld us\n", dst, src,
                    t, length, elapsed_us(start));
    return 0;
}

std::uint64_t gds_device_buffer::address_at(std::uint64_t offset, std::uint64_t length) const {
    // Testing offset first keeps length_ - offset from wrapping. In a buffer of 100 bytes, offset
    // 96 with length 8 throws because only 4 remain, while offset 100 with length 0 passes and
    // yields the address just past the end.
    if (offset <= length_ && length <= length_ - offset) return pointer_->base + offset;
    char text[256];
    std::snprintf(text, sizeof text, "out of bound access: 0x%p, length=%lu, request offset=%lu, request length=%lu",
                  as_pointer(pointer_->base), length_, offset, length);
    throw std::out_of_range(text);
}

}  // namespace orvatensors

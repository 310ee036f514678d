#pragma once
// A named region of device or host memory that file reads land in. It does
// not own the memory; copies share one base-address record so that worker
// threads keep a valid view after the Python object is gone.
#include <cstdint>
#include <memory>

#include "gpu/ext_funcs.hpp"

namespace orvatensors {

struct raw_device_pointer {
    std::uintptr_t base;
};

class gds_device_buffer {
public:
    gds_device_buffer(std::uint64_t base_address, std::uint64_t length, bool use_gpu);

    // 0 on success, -1 after one printed line.
    int cufile_register(std::uint64_t offset, std::uint64_t length) const;
    int cufile_deregister(std::uint64_t offset) const;
    // Copies length bytes from src_off to dst_off of this buffer through the
    // start of tmp, so the ranges may overlap.
    int memmove(std::uint64_t dst_off, std::uint64_t src_off, const gds_device_buffer& tmp, std::uint64_t length) const;

    std::uint64_t get_base_address() const { return pointer_->base; }
    std::uint64_t get_length() const { return length_; }

    // base + offset when [offset, offset + length) lies inside the buffer,
    // else throws std::out_of_range.
    std::uint64_t address_at(std::uint64_t offset, std::uint64_t length) const;

private:
    std::shared_ptr<const raw_device_pointer> pointer_;
    std::uint64_t length_;
    const ext_funcs* funcs_;
};

// The table an I/O object calls through: the GPU table or the host one.
inline const ext_funcs* table_for(bool use_gpu) { return use_gpu ? &gpu_funcs : &cpu_funcs; }

inline void* as_pointer(std::uint64_t address) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }

}  // namespace orvatensors

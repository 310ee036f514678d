#pragma once
// The entry shape that decode_payload_fd and decode_kv_entry_fd share: the
// checksum field's length checked with the interpreter lock held, the
// arguments held as a plain record, then the decode run without the lock.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "container/payload_decode.hpp"

namespace orvatensors::binding {

namespace py = pybind11;

using checksum_size_check = void (*)(std::size_t size);
using stored_payload_decode = void (*)(int fd, std::string_view label, std::string_view name,
                                       const stored_payload& payload, std::uint64_t dst_ptr, bool dst_is_gpu);

// The checksum field a caller passed, its length checked (with the
// interpreter lock held) and held by value.
inline checksum_field checksum_field_of(const py::bytes& checksum, checksum_size_check require_checksum_size) {
    const std::string_view field = checksum;
    require_checksum_size(field.size());
    checksum_field held{};
    std::memcpy(held.data(), field.data(), field.size());
    return held;
}

template <checksum_size_check require_checksum_size, stored_payload_decode decode>
auto stored_payload_entry() {
    return [](int fd, const std::string& label, const std::string& name, std::uint64_t payload_offset,
              std::uint64_t stored_nbytes, std::uint64_t logical_nbytes, std::uint32_t flags, std::uint32_t codec,
              std::uint32_t shuffle_elem_size, std::uint32_t checksum_type, const py::bytes& checksum,
              std::uint64_t dst_ptr, bool dst_is_gpu) {
        const stored_payload payload{
            payload_offset, stored_nbytes,     logical_nbytes, flags,
            codec,          shuffle_elem_size, checksum_type,  checksum_field_of(checksum, require_checksum_size)};
        py::gil_scoped_release release;
        decode(fd, label, name, payload, dst_ptr, dst_is_gpu);
    };
}

}  // namespace orvatensors::binding

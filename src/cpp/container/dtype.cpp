/*
 * Maps dtype names to enum values and back through one table, and turns a dtype and shape into a
 * byte count, with overflow checked at each step.
 */
#include "container/dtype.hpp"
#include "common/failure.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace orvatensors {
namespace {

struct dtype_entry {
    std::string_view name;
    std::uint64_t element_bytes;  // 0: packed, two elements per byte
};

// Indexed by the value of tensor_dtype, so the rows must keep the order of the enum.
constexpr std::array<dtype_entry, dtype_count> dtype_table{{
    {"BOOL", 1},
    {"I8", 1},
    {"U8", 1},
    {"F8_E5M2", 1},
    {"F8_E4M3", 1},
    {"F8_E8M0", 1},
    {"I16", 2},
    {"U16", 2},
    {"F16", 2},
    {"BF16", 2},
    {"I32", 4},
    {"U32", 4},
    {"F32", 4},
    {"I64", 8},
    {"U64", 8},
    {"F64", 8},
    {"F4", 0},
}};

}  // namespace

// The row number of the match becomes the enum value.
std::optional<tensor_dtype> find_dtype(std::string_view name) {
    for (std::size_t i = 0; i < dtype_table.size(); ++i)
        if (dtype_table[i].name == name) return static_cast<tensor_dtype>(i);
    return std::nullopt;
}

std::string_view dtype_name(tensor_dtype dtype) { return dtype_table[static_cast<std::size_t>(dtype)].name; }

sized_dtype resolve_tensor_size(std::string_view dtype, std::span<const std::uint64_t> shape) {
    // An empty shape keeps this at 1, so a scalar counts as one element.
    std::uint64_t elements = 1;
    for (std::uint64_t dim : shape) {
        if (dim == 0) {
            // Once zero, the count stays zero through later dimensions.
            elements = 0;
        } else if (__builtin_mul_overflow(elements, dim, &elements)) {
            fail("ORVA tensor element count overflows");
        }
    }
    const std::optional<tensor_dtype> found = find_dtype(dtype);
    if (!found) fail("ORVA tensor uses unknown dtype: " + std::string(dtype));
    const std::uint64_t element_bytes = dtype_table[static_cast<std::size_t>(*found)].element_bytes;
    if (element_bytes == 0) {
        // The rounding below adds 1, which would wrap this count to 0. An odd count takes a whole
        // last byte: 5 elements need 3.
        if (elements == UINT64_MAX) fail("ORVA F4 tensor size overflows");
        return {*found, (elements + 1) / 2};
    }
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(elements, element_bytes, &bytes)) fail("ORVA tensor byte size overflows");
    return {*found, bytes};
}

}  // namespace orvatensors

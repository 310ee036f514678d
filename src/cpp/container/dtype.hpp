#pragma once
// The closed table of tensor data types and the logical byte size of a tensor.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvatensors {

enum class tensor_dtype : std::uint8_t {
    BOOL,
    I8,
    U8,
    F8_E5M2,
    F8_E4M3,
    F8_E8M0,
    I16,
    U16,
    F16,
    BF16,
    I32,
    U32,
    F32,
    I64,
    U64,
    F64,
    F4,
};
constexpr std::size_t dtype_count = 17;

// Exact, case-sensitive lookup.
std::optional<tensor_dtype> find_dtype(std::string_view name);
std::string_view dtype_name(tensor_dtype dtype);

struct sized_dtype {
    tensor_dtype dtype;
    std::uint64_t logical_nbytes;
};

// The dtype of this name and the bytes of a tensor of this shape (outermost
// dimension first); F4 packs two elements per byte. Throws on overflow and
// on names outside the table.
sized_dtype resolve_tensor_size(std::string_view dtype, std::span<const std::uint64_t> shape);

inline std::uint64_t tensor_logical_nbytes(std::string_view dtype, std::span<const std::uint64_t> shape) {
    return resolve_tensor_size(dtype, shape).logical_nbytes;
}

}  // namespace orvatensors

#pragma once
// Values the ORVA and DIDIRE formats store in their payload descriptors:
// codecs, tensor flags, checksum types and storage format names. Every
// reader, writer and decoder compares against these and no other literal.
#include <cstdint>
#include <string_view>

namespace orvatensors {

enum class codec : std::uint32_t {
    none = 0,
    zstd = 1,
};
// The codec argument of the encoder that also means ZSTD.
constexpr std::uint32_t codec_any_zstd = 0xFFFFFFFFu;

enum class tensor_flag : std::uint32_t {
    compressed = 1,
    byte_shuffled = 2,
};
constexpr std::uint32_t tensor_flags_known = 3;

enum class checksum_kind : std::uint32_t {
    none = 0,
    crc32 = 1,
    sha256 = 2,
};

constexpr std::string_view storage_raw_dense = "raw_dense";
constexpr std::string_view storage_chunked_raw_dense = "chunked_raw_dense";

// The stored value of an enumerator.
template <class Enum>
constexpr std::uint32_t value_of(Enum value) {
    return static_cast<std::uint32_t>(value);
}

constexpr bool has_flag(std::uint32_t flags, tensor_flag flag) { return (flags & value_of(flag)) != 0; }

}  // namespace orvatensors

#pragma once
// Writing a DIDIRE file whose header and payload are already in memory, and
// decoding one entry's stored bytes to a host or device address.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "container/payload_decode.hpp"

namespace orvatensors {

// "DIDIRE alignment must be non-zero".
void require_kv_alignment(std::uint64_t alignment);

// Creates or truncates `path` (mode 0644) and writes the header, `padding`
// zero bytes and the payload. Touches no Python object. A failure after the
// file is opened leaves it as far as it was written.
void write_kv_container_file(const std::string& path, std::string_view header, std::uint64_t padding,
                             std::span<const std::uint8_t> payload);

// The caller's checksum field must be 32 bytes; checked before any work.
void require_kv_checksum_size(std::size_t size);

// Decodes the stored bytes of one entry (at an absolute file offset) and
// copies them to the destination; nothing reaches the destination unless
// the decode succeeded.
void decode_kv_entry_fd(int fd, std::string_view label, std::string_view entry_name, const stored_payload& payload,
                        std::uint64_t dst_ptr, bool dst_is_gpu);

}  // namespace orvatensors

#pragma once
// Footer overlays: metadata appended after a finished container, located by
// a fixed-size trailer at the very end of the file. The trailer and the body
// bytes are read and checked here; the body's entries are decoded by the
// metadata readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "container/byte_source.hpp"
#include "container/payload_decode.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {

constexpr std::uint32_t footer_overlay_magic = 0x4654564F;  // "OVTF"
constexpr std::uint64_t footer_trailer_bytes = 68;
// The magic and the entry count before the body's entries.
constexpr std::uint64_t footer_body_prologue_bytes = 12;
constexpr std::string_view footer_overlay_context = "ORVA footer overlay";

struct footer_trailer {
    std::uint64_t generation = 0;
    std::uint64_t overlay_offset = 0;
    std::uint64_t overlay_size = 0;
    std::uint64_t base_size = 0;
    sha256_digest checksum{};
};

// The checked trailer at the end of the source, or nothing when the last 68
// bytes do not begin with the magic. Reads with read_at only.
std::optional<footer_trailer> read_footer_trailer(byte_source& src);

// The body the trailer locates, whose SHA-256 matches the trailer's.
host_bytes read_footer_body(byte_source& src, const footer_trailer& trailer);

// Keys that fix the container's layout, which no overlay may set.
bool is_structural_overlay_key(std::string_view key);

// The 68 trailer bytes.
std::string encode_footer_trailer(const footer_trailer& trailer);

// Appends body and trailer at the end of fd, which must still be
// `expected_size` bytes long. A failed write cuts the file back to that size,
// so the previous overlay stays the one readers find. Throws
// "<path>: failed to write DIDIRE file" and the like.
void append_footer_overlay(int fd, const std::string& path, std::uint64_t expected_size, std::string_view body,
                           std::string_view trailer);

}  // namespace orvatensors

#pragma once
// Turning a stored payload (raw, ZSTD, byte-shuffled) back into logical bytes
// and placing them at a host or device address. Shared by the tensor, chunk
// and key/value entry decoders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/format.hpp"
#include "container/host_bytes.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {

struct stored_payload {
    std::uint64_t payload_offset = 0;
    std::uint64_t stored_nbytes = 0;
    std::uint64_t logical_nbytes = 0;
    std::uint32_t tensor_flags = 0;
    std::uint32_t compression_codec = 0;
    std::uint32_t shuffle_elem_size = 0;
    std::uint32_t checksum_type = 0;
    checksum_field checksum{};  // held by value: it crosses the release of the interpreter lock
};

// The n bytes of fd at offset, or throws "<label>: failed to read ORVA tensor
// payload". A regular file that ends before the range fails before anything
// is allocated, so a size taken from a record commits no memory the file
// cannot fill.
host_bytes read_file_range(int fd, std::uint64_t offset, std::uint64_t n, std::string_view label);

// Checks the checksum field (validate_checksum_field) and the n stored bytes
// against it; throws "<label>: tensor <name> <what> checksum mismatch".
void verify_stored_bytes(const std::uint8_t* stored, std::size_t n, std::uint32_t checksum_type,
                         const checksum_field& checksum, std::string_view label, std::string_view tensor_name,
                         std::string_view what);

// The same check of n stored bytes at offset of fd, read in blocks (the
// bytes land nowhere): for payloads that are used where they lie, mapped.
void verify_stored_range(int fd, std::uint64_t offset, std::uint64_t n, std::uint32_t checksum_type,
                         const checksum_field& checksum, std::string_view label, std::string_view tensor_name);

// A payload stored as its logical bytes (no flags, no codec, stored size
// equal to logical size), read by read_exact_at straight into the host
// memory at dst_ptr and verified there: one pass over the bytes and no
// copy; from storage the reads land there around the page cache where the
// memory falls on the file's blocks alike. Fails with the texts of
// decode_payload_fd, but a payload whose checksum fails is left written at
// dst_ptr: it serves memory that the caller discards on failure.
void read_checked_payload(int fd, std::string_view label, std::string_view tensor_name, const stored_payload& payload,
                          std::uint64_t dst_ptr);

// Reads, verifies, decompresses and unshuffles; returns exactly
// logical_nbytes bytes or throws std::runtime_error. `what` names the object
// in checksum messages ("payload", "DIDIRE entry", "chunk 3").
// With `landing` (host memory of logical_nbytes bytes) the last step writes
// the logical bytes there instead, and the result is empty: the caller then
// copies nothing. Only after every check on the stored bytes passed is
// anything written there, but a frame that turns out corrupt while it is
// decompressed may leave the range partly written.
host_bytes decode_stored_payload(int fd, std::string_view label, std::string_view tensor_name,
                                 const stored_payload& payload, std::string_view what, std::uint8_t* landing = nullptr);

// Copies to host memory, or through the GPU runtime's copy and a device
// synchronisation. Nothing happens for an empty buffer.
void copy_decoded_to_destination(std::uint64_t dst_ptr, bool dst_is_gpu, const host_bytes& decoded);

// Output byte j*e+i = input byte i*m+j, for n = m*e bytes (n divisible by e).
void unshuffle_bytes(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t elem_size);

// The inverse mapping; used to build shuffled payloads.
void shuffle_bytes(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t elem_size);

// The caller's checksum field must be 32 bytes; checked before any work.
void require_tensor_checksum_size(std::size_t size);

// Decode the tensor payload and copy it to the destination.
void decode_payload_fd(int fd, std::string_view label, std::string_view tensor_name, const stored_payload& payload,
                       std::uint64_t dst_ptr, bool dst_is_gpu);

}  // namespace orvatensors

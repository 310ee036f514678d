#pragma once
// Checksum descriptors of stored payloads, CRC-32, SHA-256, and the exact
// positioned read shared by every file reader of the module.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "integrity/openssl_owner.hpp"

namespace orvatensors {

constexpr std::size_t checksum_field_size = 32;
using checksum_field = std::array<std::uint8_t, checksum_field_size>;
using sha256_digest = std::array<std::uint8_t, 32>;

// Largest block the file checksums read at once; they hold eight, read
// ahead on a second thread while the caller digests the oldest. Small enough
// that the eight (2 MiB) stay in the shared cache even when several files are
// hashed at once, so the digest reads what the reader just wrote from there
// rather than from memory: the bytes cross memory once, not three times.
constexpr std::uint64_t checksum_block_bytes = 256u << 10;

// Throws std::runtime_error when the field breaks the rule of its type.
// Whether the field keeps the rule of its type (the check below, silent).
bool checksum_field_is_valid(std::uint32_t type, const checksum_field& field);

void validate_checksum_field(std::int32_t type, const std::uint8_t* field, std::string_view label,
                             std::string_view what);

// Standard reflected CRC-32 (zlib's); feeding consecutive pieces, each from
// the previous result, equals one pass over the whole.
std::uint32_t crc32_update(std::uint32_t running, const void* data, std::size_t length);

sha256_digest sha256_buffer(const void* data, std::size_t length);
sha256_digest sha256_file_range(int fd, std::string_view label, std::uint64_t offset, std::uint64_t length);

// A SHA-256 taken over pieces given in order, each from memory or from a
// file. One caller at a time: each call holds the stream's lock throughout.
class sha256_stream {
public:
    sha256_stream();
    void update(const void* data, std::size_t length);
    // The bytes [offset, offset + length) of fd, read as sha256_file_range reads.
    void update_from_file(int fd, std::string_view label, std::uint64_t offset, std::uint64_t length);
    // The digest of everything given; the stream takes nothing after it.
    sha256_digest finish();

private:
    void update_locked(const void* data, std::size_t length);

    std::mutex mutex_;
    md_ctx_owner ctx_;
    bool finished_ = false;
};

// The text of the oldest pending OpenSSL error of this thread, or "unknown
// OpenSSL error"; empties the queue, so the next message starts afresh.
std::string openssl_error_text();

// Fills n bytes from the file at offset or throws
// "<label>: failed to read ORVA tensor payload".
void read_exact_at(int fd, std::uint64_t offset, void* buffer, std::uint64_t n, std::string_view label);

// The CRC-32 and SHA-256 of the bytes [header_length, file_size) of fd.
std::uint32_t payload_crc32_fd(int fd, std::string_view label, std::uint64_t header_length, std::uint64_t file_size);
sha256_digest payload_sha256_fd(int fd, std::string_view label, std::uint64_t header_length, std::uint64_t file_size);

// The checksum of a stored payload taken piece by piece and compared with
// the field of its type: CRC-32 in the first four bytes (little-endian),
// SHA-256 in all 32; "none" always matches.
class payload_digest {
public:
    explicit payload_digest(std::uint32_t type);
    void update(const void* data, std::size_t length);
    // Finish the digest; call one of them once.
    bool matches(const checksum_field& expected);
    // The field a writer stores for the bytes digested.
    checksum_field field();

private:
    std::uint32_t type_;
    std::uint32_t crc_ = 0;
    md_ctx_owner sha_;
};

// Builds the 32-byte field that a writer stores for a payload it checksums.
checksum_field make_checksum_field(std::uint32_t type, const void* data, std::size_t length);

}  // namespace orvatensors

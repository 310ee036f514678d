#pragma once
// Large ZSTD payloads decoded as they arrive: one thread reads the stored
// bytes into a small ring of blocks and digests them, another faults in the
// output just ahead of the decompressor, and the caller's thread
// decompresses. Nothing is held but the ring and the output.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "container/payload_decode.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {

// The stored bytes of [offset, offset + size) of fd in order, read ahead on a
// second thread. Throws std::system_error when no thread can be started.
class stored_stream {
public:
    stored_stream(int fd, std::uint64_t offset, std::uint64_t size, std::uint32_t checksum_type);
    ~stored_stream();
    stored_stream(const stored_stream&) = delete;
    stored_stream& operator=(const stored_stream&) = delete;

    // The next piece, valid until the next call; empty at the end of the
    // range or where the read failed.
    std::span<const std::uint8_t> next();
    // Once next() has come back empty: whether every byte arrived and the
    // digest of them all matches the field.
    bool complete_and_matching(const checksum_field& field);

private:
    void run() noexcept;

    int fd_;
    std::uint64_t offset_;
    std::uint64_t size_;
    payload_digest digest_;
    std::vector<host_bytes> ring_;
    std::vector<std::uint64_t> filled_;  // bytes in each ring block
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t produced_ = 0;  // blocks filled so far
    std::uint64_t consumed_ = 0;  // blocks handed out and given back
    bool handed_out_ = false;
    bool ended_ = false;
    bool complete_ = false;
    bool stopping_ = false;
    std::exception_ptr digest_failure_;
    std::thread worker_;
};

// Decodes a ZSTD payload of `stored_nbytes` at `offset` as it is read.
// Empty whenever anything is not exactly right (a short read, a checksum or
// field that does not match, a frame that does not announce and produce
// exactly logical_nbytes, no thread to be had): the caller then decodes the
// ordinary way, which says why.
std::optional<host_bytes> decode_zstd_as_read(int fd, std::uint64_t offset, std::uint64_t stored_nbytes,
                                              std::uint64_t logical_nbytes, std::uint32_t checksum_type,
                                              const checksum_field& field);

}  // namespace orvatensors

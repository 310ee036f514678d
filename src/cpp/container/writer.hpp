#pragma once
// Building ORVA headers in memory and writing a container file from them.
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/file_io.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {

static_assert(std::endian::native == std::endian::little, "headers are stored as the host's own integers");

inline void append_u32(std::string& out, std::uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
inline void append_u64(std::string& out, std::uint64_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
// A u32 length and the bytes; throws "ORVA compact string too large".
void append_compact_string(std::string& out, std::string_view bytes);

// Magic, version and the two counts.
void append_container_prologue(std::string& out, std::uint64_t tensor_count, std::uint64_t metadata_count);

// A tensor as a caller describes it to the writer, already decoded.
struct tensor_description {
    std::string name;
    std::string logical_dtype;
    std::string storage_format;
    std::vector<std::uint64_t> shape;  // outermost dimension first
    std::uint64_t payload_offset = 0;
    std::uint64_t logical_nbytes = 0;
    std::uint64_t stored_nbytes = 0;
    std::uint32_t tensor_flags = 0;
    std::uint32_t compression_codec = 0;
    std::uint32_t shuffle_elem_size = 0;
    std::uint32_t checksum_type = 0;
    checksum_field checksum{};
};

// The optional fields a record carries: exactly those that differ from what
// readers assume in their absence.
std::uint32_t directory_flags_for(const tensor_description& tensor);
void append_tensor_record(std::string& out, const tensor_description& tensor);

// Zero bytes that bring `length` to a multiple of `alignment` (non-zero).
std::uint64_t alignment_padding(std::uint64_t length, std::uint64_t alignment);

// Where one tensor's stored bytes come from.
struct payload_copy_job {
    std::string src_filename;
    std::uint64_t src_offset = 0;
    std::uint64_t stored_nbytes = 0;
};

// Creates `path` and writes the header, the padding and every payload in job
// order. Touches no Python object.
void write_container_file(const std::string& path, std::string_view header, std::uint64_t padding,
                          std::span<const payload_copy_job> jobs);

// A private pipe through which large payloads are spliced. sendfile splices
// through a small pipe of its own, whose short writes land unaligned in the
// output's page cache whenever the header shifts the payload (it always
// does) and cost about a quarter of the copy rate; this one moves a
// megabyte per write.
constexpr std::uint64_t payload_pipe_bytes = 1u << 20;
struct payload_pipe {
    unique_fd read_end;
    unique_fd write_end;
    std::size_t capacity = 0;
    explicit operator bool() const { return capacity != 0; }
};
// An empty pipe when none can be had.
payload_pipe make_payload_pipe();

// The file through which a process reads its own memory: a source of that
// name is this process's memory at the offset, and is written from there.
constexpr std::string_view own_memory_file = "/proc/self/mem";

// Copies n bytes of `src` from `src_offset` to the current end of `out` in
// the kernel (through `pipe` when one is given, else with sendfile), and
// through a buffer where the source cannot be spliced. The source's own
// offset is untouched.
void copy_payload(int out, int src, std::uint64_t src_offset, std::uint64_t n, std::string_view src_name,
                  payload_pipe* pipe = nullptr);

}  // namespace orvatensors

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

// Where one tensor's stored bytes come from: memory the caller holds for the
// whole call, or a range of a source file.
struct payload_copy_job {
    bool in_memory = false;
    const std::uint8_t* memory = nullptr;
    std::string src_filename;
    std::uint64_t src_offset = 0;
    std::uint64_t stored_nbytes = 0;
    // A checksum type to compute over the bytes as they are written, and
    // where the header holds the field it fills (0: none).
    std::uint32_t computed_checksum = 0;
    std::size_t checksum_at = 0;
};

// Creates `path` and writes the header, the padding and every payload in job
// order. Checksums computed on the way are filled into the header, which is
// then written again. The blocks of checksummed payloads are copied and
// digested on up to `threads` workers and written in order: the file is the
// same whatever the count. Touches no Python object.
void write_container_file(const std::string& path, std::string& header, std::uint64_t padding,
                          std::span<const payload_copy_job> jobs, unsigned threads = 1);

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

// Where the bytes of one payload are read from: memory held for the call,
// or an open file at an offset. `name` labels messages: the file's name, or
// for memory the file written.
struct payload_origin {
    bool in_memory = false;
    const std::uint8_t* memory = nullptr;
    int fd = -1;
    std::uint64_t offset = 0;
    std::string_view name;
};

// Copies n bytes from `from` to the current end of `out` and returns the
// checksum field of type `checksum_type` over exactly the bytes written.
// With a checksum to compute every block passes through a private buffer,
// taken once, checksummed, then written: memory that changes meanwhile
// cannot make the field disagree with the file. Without one, memory is
// written as it is and files are copied in the kernel (through `pipe` when
// one is given, else with sendfile), or through a buffer where the source
// cannot be spliced. A file source's own offset is untouched.
checksum_field copy_payload(int out, const payload_origin& from, std::uint64_t n, std::uint32_t checksum_type,
                            payload_pipe* pipe = nullptr);

}  // namespace orvatensors

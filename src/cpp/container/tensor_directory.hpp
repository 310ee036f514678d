#pragma once
// The part of an ORVA container before its payload, read into checked plain
// records: the fixed header, the tensor directory and the payload ranges.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/format.hpp"
#include "common/huge_pages.hpp"
#include "container/byte_source.hpp"
#include "container/dtype.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {

constexpr std::uint32_t orva_magic = 0x4156524F;  // "ORVA"
constexpr std::uint32_t orva_format_version = 1;
constexpr std::uint64_t orva_default_alignment = 32;
constexpr std::string_view orva_metadata_context = "ORVA metadata";

// Which optional fields follow the fixed ones of a tensor record.
enum directory_flag : std::uint32_t {
    DIRECTORY_STORAGE_FORMAT = 1,
    DIRECTORY_STORED_NBYTES = 2,
    DIRECTORY_TENSOR_FLAGS = 4,
    DIRECTORY_COMPRESSION_CODEC = 8,
    DIRECTORY_SHUFFLE_ELEM_SIZE = 16,
    DIRECTORY_CHECKSUM = 32,
};
constexpr std::uint32_t directory_flags_known = 63;

// The fewest bytes one tensor record can take: two empty compact strings, the
// directory flags, a rank of 0 and the payload offset.
constexpr std::uint64_t tensor_record_min_bytes = 24;

struct payload_range {
    std::uint64_t start;
    std::uint64_t end;
};

struct chunk_record {
    std::uint32_t tensor_id;
    std::uint32_t chunk_id;
    std::uint64_t logical_offset;
    std::uint64_t logical_size;
    std::uint64_t payload_offset;
    std::uint64_t stored_size;
    std::uint32_t codec;
    std::uint32_t flags;
    std::uint32_t checksum_type;
    checksum_field checksum;
};

// One tensor of the directory. The strings are the file's raw bytes (not yet
// decoded), owned by the directory or by the caller's memory buffer.
struct tensor_record {
    std::string_view name;
    std::string_view storage_format;
    tensor_dtype dtype;
    std::uint32_t ndim;
    std::uint64_t dims_offset;  // first dimension in tensor_directory::dims
    std::uint64_t payload_offset;
    std::uint64_t logical_nbytes;
    std::uint64_t stored_nbytes;
    std::uint32_t tensor_flags;
    std::uint32_t compression_codec;
    std::uint32_t shuffle_elem_size;
    std::uint32_t checksum_type;
    checksum_field checksum;
    std::vector<chunk_record> chunks;  // ascending logical order
};

// Keeps copies of short strings in a few large blocks, growing as more
// arrive; views into it stay valid for its life.
class string_arena {
public:
    std::string_view store(std::string_view bytes);

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<huge_page_buffer> large_blocks_;
    std::size_t next_block_ = 0;
    char* next_ = nullptr;
    std::size_t left_ = 0;
};

// The records of a large directory are faulted in a huge page at a time.
template <class T>
using directory_vector = std::vector<T, huge_page_allocator<T>>;

struct tensor_directory {
    directory_vector<tensor_record> tensors;
    directory_vector<std::uint64_t> dims;  // every shape, outermost dimension first
    directory_vector<payload_range> ranges;
    string_arena strings;

    std::span<const std::uint64_t> shape(const tensor_record& tensor) const {
        return {dims.data() + tensor.dims_offset, tensor.ndim};
    }
};

struct container_counts {
    std::uint64_t tensors;
    std::uint64_t metadata_entries;
};

// Magic, version and the two counts, from the start of the source.
container_counts read_container_prologue(byte_source& src);

// Reads `count` tensor records at the cursor, checking each as it is read, and
// collects the payload ranges of single-range tensors. A name seen before
// fails its record before anything after the name is checked.
void read_tensor_directory(byte_source& src, std::uint64_t count, tensor_directory& directory);

// The end of the records rounded up to the alignment (non-zero); throws
// "<format> alignment overflow" past 2^64 - 1.
std::uint64_t aligned_header_length(std::uint64_t end_of_records, std::uint64_t alignment,
                                    std::string_view format = "ORVA");

// Sorts the ranges and checks that none overlaps another and that all lie
// within a payload region of `region_size` bytes; `object` names what holds
// the ranges in the messages ("tensor", "DIDIRE entry").
void check_payload_ranges(const byte_source& src, std::span<payload_range> ranges, std::uint64_t region_size,
                          std::string_view object = "tensor");

}  // namespace orvatensors

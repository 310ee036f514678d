#pragma once
// The chunk, segment and expert directories that follow the tensor directory
// of an ORVA container: their fixed-size records, the checks a parse makes
// on them, and their encoding for writers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/byte_source.hpp"
#include "container/tensor_directory.hpp"

namespace orvatensors {

constexpr std::uint64_t chunk_record_bytes = 88;
constexpr std::uint64_t segment_record_bytes = 72;
constexpr std::uint64_t expert_record_bytes = 32;
// The segment_id of an expert record that belongs to no segment.
constexpr std::uint32_t expert_without_segment = 0xFFFFFFFFu;
constexpr std::string_view directory_format_v1 = "v1";

struct segment_record {
    std::uint32_t segment_id;
    std::uint32_t kind;
    std::uint32_t priority;
    std::uint32_t flags;
    std::uint32_t layer_start;
    std::uint32_t layer_end;
    std::uint32_t expert_start;
    std::uint32_t expert_end;
    std::uint64_t payload_offset;
    std::uint64_t payload_size;
    std::uint32_t first_tensor_id;
    std::uint32_t tensor_count;
    std::uint32_t prefetch_group;
    std::uint32_t device_hint;
    std::uint32_t cache_policy;
};

struct expert_record {
    std::uint32_t tensor_id;
    std::uint32_t layer_id;
    std::uint32_t expert_id;
    std::uint32_t expert_role;
    std::uint32_t segment_id;
    std::uint32_t prefetch_group;
    std::uint32_t cache_policy;
};

// What the metadata announces: record counts and the bound on expert ids.
struct directory_counts {
    std::uint64_t chunks = 0;
    std::uint64_t segments = 0;
    std::uint64_t experts = 0;
    std::optional<std::uint64_t> n_experts;
};

struct container_directories {
    std::vector<segment_record> segments;
    std::vector<expert_record> experts;
    // Where the segments that hold payload bytes end, checked once the
    // payload region is known.
    std::vector<std::uint64_t> segment_ends;
};

// Reads the chunk records, then checks every chunked tensor's chunks, then
// reads the segment and expert records, all at the cursor and each checked as
// it is read. Chunks join their tensors in ascending logical order and their
// stored ranges join the directory's payload ranges.
void read_directories(byte_source& src, const directory_counts& counts, tensor_directory& directory,
                      container_directories& found);

// Every segment that holds payload ends within a region of `region_size`.
void check_segment_ranges(const byte_source& src, const container_directories& found, std::uint64_t region_size);

// The chunks, in the given order, tile the tensor's logical bytes exactly;
// throws "<label>: tensor <name> ..." otherwise. Touches no Python object.
void validate_chunk_list(std::span<const chunk_record> chunks, std::uint64_t logical_nbytes,
                         std::uint32_t shuffle_elem_size, std::string_view label, std::string_view tensor_name);

// The records as a container stores them (reserved fields zero).
void append_chunk_record(std::string& out, const chunk_record& chunk);
void append_segment_record(std::string& out, const segment_record& segment);
void append_expert_record(std::string& out, const expert_record& expert);

}  // namespace orvatensors

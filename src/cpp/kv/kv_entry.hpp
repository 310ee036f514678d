#pragma once
// The layout of a DIDIRE key/value-cache file before its payload: the fixed
// prologue and the entry records, with the checks every record must pass.
// The reader applies them to what it reads and the writer to what it is
// about to write, so that whatever is written reads back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "container/byte_source.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {

constexpr std::uint32_t kv_magic = 0x564B564F;  // "OVKV"
constexpr std::uint32_t kv_format_version = 1;
constexpr std::uint64_t kv_default_alignment = 32;
constexpr std::string_view kv_context = "DIDIRE";
constexpr std::string_view kv_metadata_block = "DIDIRE metadata";
constexpr std::string_view kv_entry_object = "DIDIRE entry";

// The fewest bytes one entry record can take: two empty strings, no
// dimensions, every fixed field and the checksum field.
constexpr std::uint64_t kv_entry_min_bytes = 128;

struct kv_counts {
    std::uint64_t entries;
    std::uint64_t metadata_entries;
};

// One entry record, its strings as raw bytes (not yet decoded).
struct kv_entry_record {
    std::string name;
    std::uint32_t layer_id = 0;
    std::uint32_t kv_role = 0;
    std::uint64_t sequence_id = 0;
    std::uint64_t token_start = 0;
    std::uint64_t token_count = 0;
    std::vector<std::uint64_t> shape;  // first dimension first
    std::string dtype;
    std::uint64_t payload_offset = 0;  // from the payload start
    std::uint64_t logical_nbytes = 0;
    std::uint64_t stored_nbytes = 0;
    std::uint32_t flags = 0;
    std::uint32_t codec = 0;
    std::uint32_t shuffle_elem_size = 0;
    std::uint32_t reserved = 0;
    std::uint32_t checksum_type = 0;
    checksum_field checksum{};
};

// Magic, version and the two counts, from the start of the source.
kv_counts read_kv_prologue(byte_source& src);
void append_kv_prologue(std::string& out, std::uint64_t entries, std::uint64_t metadata_entries);

// Reads one record at the cursor into `entry` (whose buffers are reused).
void read_kv_entry(byte_source& src, kv_entry_record& entry);

// The record checks, in the reader's order and with its messages, each
// beginning with `label`. Returns the end of the entry's payload range.
std::uint64_t check_kv_entry(std::string_view label, const kv_entry_record& entry);

void append_kv_entry(std::string& out, const kv_entry_record& entry);

}  // namespace orvatensors

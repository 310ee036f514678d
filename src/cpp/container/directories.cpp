/*
 * Parses the chunk, segment and expert records at one cursor, checks them, and appends the same
 * layouts for writers. The three tables are read back to back, so each reader has to consume
 * exactly its announced records for the next one to start in the right place. Chunks are handed to
 * their owning tensors, then sorted and checked as a gapless tiling. Segments come before experts
 * because expert records are checked against the segment ids. Segment ends are only collected
 * during the parse, and check_segment_ranges compares them later, when the size of the payload
 * region is known.
 */
#include "container/directories.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "container/writer.hpp"
#include "integrity/checksum.hpp"

namespace orvatensors {
namespace {

// Reservations made from counts in the file stop here; larger directories
// grow as their records really arrive.
constexpr std::uint64_t reserve_limit = 1u << 16;

// Copies the bytes out, since a record inside a view need not be aligned for T. No bound is
// checked here: offset + sizeof(T) must lie within the record.
template <class T>
T field_at(std::string_view record, std::size_t offset) {
    T value;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

// A capacity hint that a false count cannot inflate: with 880 bytes left, a count of 1,000,000
// chunk records of 88 bytes reserves 10. The readers still loop over the full count.
std::uint64_t reservation(const byte_source& src, std::uint64_t count, std::uint64_t record_bytes) {
    return std::min({count, src.remaining() / record_bytes, reserve_limit});
}

// The fixed fields fill bytes 0 to 55, which leaves 32 of the 88 for the checksum. chunk_record
// has no member for the reserved word, so it goes back to the caller to be tested.
chunk_record decode_chunk(std::string_view r, std::uint32_t& reserved) {
    chunk_record c{};
    c.tensor_id = field_at<std::uint32_t>(r, 0);
    c.chunk_id = field_at<std::uint32_t>(r, 4);
    c.logical_offset = field_at<std::uint64_t>(r, 8);
    c.logical_size = field_at<std::uint64_t>(r, 16);
    c.payload_offset = field_at<std::uint64_t>(r, 24);
    c.stored_size = field_at<std::uint64_t>(r, 32);
    c.codec = field_at<std::uint32_t>(r, 40);
    c.flags = field_at<std::uint32_t>(r, 44);
    c.checksum_type = field_at<std::uint32_t>(r, 48);
    reserved = field_at<std::uint32_t>(r, 52);
    std::memcpy(c.checksum.data(), r.data() + 56, c.checksum.size());
    return c;
}

// Needs directory.tensors filled beforehand, because each record is checked against its owner's
// format, size and shuffle width. Later steps rely on the earlier checks having stopped the parse.
void read_chunk_records(byte_source& src, std::uint64_t count, tensor_directory& directory) {
    const std::uint64_t tensor_count = directory.tensors.size();
    // The ranges may already hold entries, so the hint is added to the current size.
    directory.ranges.reserve(directory.ranges.size() + reservation(src, count, chunk_record_bytes));
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t reserved = 0;
        const chunk_record c = decode_chunk(src.read_view(chunk_record_bytes), reserved);
        // Has to precede the lookup of the owner below, which indexes the tensors with this id.
        if (c.tensor_id >= tensor_count) src.fail("chunk record references invalid tensor_id");
        // Ids are unique per tensor only: two tensors may both have a chunk 0.
        if (!seen.emplace(c.tensor_id, c.chunk_id).second) src.fail("duplicate chunk record");
        if (reserved != 0) src.fail("chunk record has non-zero reserved field");
        if (c.flags > tensor_flags_known) src.fail("chunk record has unknown flags");
        if (c.codec > value_of(codec::zstd)) src.fail("chunk record has unknown codec");
        // The flag and the codec state the same fact twice, and a record where they disagree is
        // refused in either direction.
        const bool compressed = has_flag(c.flags, tensor_flag::compressed);
        if (compressed && c.codec == value_of(codec::none)) src.fail("compressed chunk has NONE codec");
        if (!compressed && c.codec != value_of(codec::none)) src.fail("uncompressed chunk has non-NONE codec");
        if (c.logical_size == 0 || c.stored_size == 0) src.fail("chunk record has zero size");
        tensor_record& owner = directory.tensors[c.tensor_id];
        if (owner.storage_format != storage_chunked_raw_dense) src.fail("chunk record attached to non-chunked tensor");
        // Comparing with the bytes left after the offset avoids a sum that could wrap. In a tensor
        // of 100 bytes, a chunk at offset 60 may hold 40 bytes but not 41.
        if (c.logical_offset > owner.logical_nbytes || c.logical_size > owner.logical_nbytes - c.logical_offset)
            src.fail("chunk logical range exceeds tensor logical size");
        // Shuffled chunks must hold whole elements: 10 bytes fail for an element size of 4. The
        // zero test comes first so that the remainder never divides by zero.
        if (has_flag(c.flags, tensor_flag::byte_shuffled) &&
            (owner.shuffle_elem_size == 0 || c.logical_size % owner.shuffle_elem_size != 0))
            src.fail("byte-shuffled chunk has incompatible shuffle size");
        std::uint64_t end = 0;
        if (__builtin_add_overflow(c.payload_offset, c.stored_size, &end)) src.fail("chunk payload range overflows");
        validate_checksum_field(static_cast<std::int32_t>(c.checksum_type), c.checksum.data(), src.label(),
                                "chunk record");
        owner.chunks.push_back(c);
        directory.ranges.push_back({c.payload_offset, end});
    }
}

// Runs once all chunk records are in, since the chunks of one tensor may be stored out of order or
// mixed with those of others.
void check_chunked_tensors(const byte_source& src, tensor_directory& directory) {
    for (tensor_record& t : directory.tensors) {
        if (t.storage_format != storage_chunked_raw_dense) continue;
        // A tensor of zero bytes may go without chunks. It cannot have any either, because a chunk
        // of non-zero size would overrun it.
        if (t.logical_nbytes != 0 && t.chunks.empty()) src.fail("chunked_raw_dense tensor has no chunks");
        // The duplicate check makes (logical_offset, chunk_id) unique.
        std::sort(t.chunks.begin(), t.chunks.end(), [](const chunk_record& a, const chunk_record& b) {
            return a.logical_offset != b.logical_offset ? a.logical_offset < b.logical_offset : a.chunk_id < b.chunk_id;
        });
        // The sort must come first, as this check takes the chunks in the order given.
        validate_chunk_list(t.chunks, t.logical_nbytes, t.shuffle_elem_size, src.label(), t.name);
    }
}

// tensor_count bounds the run of tensors a segment may name. The ids and ends gathered here serve
// the expert reader and check_segment_ranges.
void read_segment_records(byte_source& src, std::uint64_t count, std::uint64_t tensor_count,
                          container_directories& found) {
    found.segments.reserve(reservation(src, count, segment_record_bytes));
    std::set<std::uint32_t> ids;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string_view r = src.read_view(segment_record_bytes);
        segment_record s{};
        s.segment_id = field_at<std::uint32_t>(r, 0);
        s.kind = field_at<std::uint32_t>(r, 4);
        s.priority = field_at<std::uint32_t>(r, 8);
        s.flags = field_at<std::uint32_t>(r, 12);
        s.layer_start = field_at<std::uint32_t>(r, 16);
        s.layer_end = field_at<std::uint32_t>(r, 20);
        s.expert_start = field_at<std::uint32_t>(r, 24);
        s.expert_end = field_at<std::uint32_t>(r, 28);
        s.payload_offset = field_at<std::uint64_t>(r, 32);
        s.payload_size = field_at<std::uint64_t>(r, 40);
        s.first_tensor_id = field_at<std::uint32_t>(r, 48);
        s.tensor_count = field_at<std::uint32_t>(r, 52);
        s.prefetch_group = field_at<std::uint32_t>(r, 56);
        s.device_hint = field_at<std::uint32_t>(r, 60);
        s.cache_policy = field_at<std::uint32_t>(r, 64);
        const auto reserved = field_at<std::uint32_t>(r, 68);
        if (!ids.insert(s.segment_id).second) src.fail("duplicate segment_id");
        if (reserved != 0) src.fail("segment record has non-zero reserved field");
        // Equal start and end are accepted, here and for the expert range.
        if (s.layer_end < s.layer_start) src.fail("segment layer range is reversed");
        if (s.expert_end < s.expert_start) src.fail("segment expert range is reversed");
        // With 10 tensors, first 8 and count 2 pass while count 3 fails; first 10 passes only with
        // count 0. The first comparison keeps the subtraction from wrapping.
        if (s.first_tensor_id > tensor_count || s.tensor_count > tensor_count - s.first_tensor_id)
            src.fail("segment tensor range exceeds tensor directory");
        std::uint64_t end = 0;
        if (__builtin_add_overflow(s.payload_offset, s.payload_size, &end)) src.fail("segment payload range overflows");
        // A segment without payload leaves no end behind, so its offset is never held against the
        // region size.
        if (s.payload_size != 0) found.segment_ends.push_back(end);
        found.segments.push_back(s);
    }
}

void read_expert_records(byte_source& src, std::uint64_t count, std::uint64_t tensor_count,
                         std::optional<std::uint64_t> n_experts, container_directories& found) {
    found.experts.reserve(reservation(src, count, expert_record_bytes));
    // Built from the segments already read, so this reader must run after read_segment_records.
    std::set<std::uint32_t> segment_ids;
    for (const segment_record& s : found.segments) segment_ids.insert(s.segment_id);
    // A tensor may have at most one expert record.
    std::set<std::uint32_t> tensors;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string_view r = src.read_view(expert_record_bytes);
        expert_record e{};
        e.tensor_id = field_at<std::uint32_t>(r, 0);
        e.layer_id = field_at<std::uint32_t>(r, 4);
        e.expert_id = field_at<std::uint32_t>(r, 8);
        e.expert_role = field_at<std::uint32_t>(r, 12);
        e.segment_id = field_at<std::uint32_t>(r, 16);
        e.prefetch_group = field_at<std::uint32_t>(r, 20);
        e.cache_policy = field_at<std::uint32_t>(r, 24);
        const auto reserved = field_at<std::uint32_t>(r, 28);
        if (reserved != 0) src.fail("MoE expert record has non-zero reserved field");
        if (e.tensor_id >= tensor_count) src.fail("MoE expert record references invalid tensor_id");
        if (!tensors.insert(e.tensor_id).second) src.fail("duplicate MoE expert tensor_id");
        // Without an announced number of experts the id has no upper bound.
        if (n_experts && e.expert_id >= *n_experts) src.fail("MoE expert_id exceeds orva.moe.n_experts");
        // Ids are matched only when the container has segments; with an empty segment table every
        // segment_id is accepted.
        if (e.segment_id != expert_without_segment && !segment_ids.empty() && !segment_ids.contains(e.segment_id))
            src.fail("MoE expert record references unknown segment_id");
        found.experts.push_back(e);
    }
}

}  // namespace

// When a check fails part way, both outputs keep what was added up to then.
void read_directories(byte_source& src, const directory_counts& counts, tensor_directory& directory,
                      container_directories& found) {
    read_chunk_records(src, counts.chunks, directory);
    check_chunked_tensors(src, directory);
    read_segment_records(src, counts.segments, directory.tensors.size(), found);
    read_expert_records(src, counts.experts, directory.tensors.size(), counts.n_experts, found);
}

// An end equal to region_size passes, since ends are exclusive.
void check_segment_ranges(const byte_source& src, const container_directories& found, std::uint64_t region_size) {
    for (std::uint64_t end : found.segment_ends)
        if (end > region_size) src.fail("segment payload range exceeds file size");
}

void validate_chunk_list(std::span<const chunk_record> chunks, std::uint64_t logical_nbytes,
                         std::uint32_t shuffle_elem_size, std::string_view label, std::string_view tensor_name) {
    // The end of the chunks seen so far, where the next one must begin. For 100 bytes, chunks of
    // 64 at 0 and 36 at 64 move it from 0 to 64 to 100.
    std::uint64_t expected = 0;
    for (const chunk_record& c : chunks) {
        // One comparison catches gaps, overlaps and wrong order alike.
        if (c.logical_offset != expected) fail_tensor(label, tensor_name, "has non-contiguous chunk logical ranges");
        if (c.logical_size == 0) fail_tensor(label, tensor_name, "has zero-sized chunk");
        if (__builtin_add_overflow(c.logical_offset, c.logical_size, &expected))
            fail_tensor(label, tensor_name, "chunk logical range overflows");
        if (has_flag(c.flags, tensor_flag::byte_shuffled) &&
            (shuffle_elem_size == 0 || c.logical_size % shuffle_elem_size != 0))
            fail_tensor(label, tensor_name, "chunk has incompatible shuffle size");
    }
    // An empty list leaves the sum at 0 and so passes only for a tensor of zero bytes.
    if (expected != logical_nbytes) fail_tensor(label, tensor_name, "chunks do not cover logical tensor bytes");
}

// The order of these appends is the layout decode_chunk reads by offset; a change to one needs the
// same change in the other. The literal 0 is the reserved word at offset 52.
void append_chunk_record(std::string& out, const chunk_record& c) {
    append_u32(out, c.tensor_id);
    append_u32(out, c.chunk_id);
    append_u64(out, c.logical_offset);
    append_u64(out, c.logical_size);
    append_u64(out, c.payload_offset);
    append_u64(out, c.stored_size);
    append_u32(out, c.codec);
    append_u32(out, c.flags);
    append_u32(out, c.checksum_type);
    append_u32(out, 0);
    out.append(reinterpret_cast<const char*>(c.checksum.data()), c.checksum.size());
}

// Eight words, two 64-bit values and six more words make the 72 bytes of a record, with the
// reserved zero last.
void append_segment_record(std::string& out, const segment_record& s) {
    for (std::uint32_t v :
         {s.segment_id, s.kind, s.priority, s.flags, s.layer_start, s.layer_end, s.expert_start, s.expert_end})
        append_u32(out, v);
    append_u64(out, s.payload_offset);
    append_u64(out, s.payload_size);
    for (std::uint32_t v : {s.first_tensor_id, s.tensor_count, s.prefetch_group, s.device_hint, s.cache_policy, 0u})
        append_u32(out, v);
}

// Eight words, the last one reserved, make the 32 bytes that read_expert_records expects.
void append_expert_record(std::string& out, const expert_record& e) {
    for (std::uint32_t v :
         {e.tensor_id, e.layer_id, e.expert_id, e.expert_role, e.segment_id, e.prefetch_group, e.cache_policy, 0u})
        append_u32(out, v);
}

}  // namespace orvatensors

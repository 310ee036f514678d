/*
 * Converts the prologue and the entry records of a DIDIRE index between bytes and kv_entry_record,
 * and checks a record's fields against one another. Reading and checking are separate steps:
 * read_kv_entry takes the fields as they come, and check_kv_entry must pass before they are relied
 * on. The append functions write the same fields in the same order as the read functions, so a
 * change to the layout has to be made on both sides.
 */
#include "kv/kv_entry.hpp"

#include <algorithm>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "container/writer.hpp"

namespace orvatensors {
namespace {

// A string is a 64-bit byte count followed by that many bytes, with no terminator. The bytes are
// copied out of the source's view, so the record does not depend on the source afterwards.
void read_string(byte_source& src, std::string& out) {
    const std::uint64_t n = src.read_u64();
    if (n == 0) {
        out.clear();
        return;
    }
    out.assign(src.read_view(n));
}

void append_string(std::string& out, std::string_view bytes) {
    append_u64(out, bytes.size());
    out.append(bytes);
}

}  // namespace

// Magic and version are tested before the counts are read, since the layout behind them is known
// only for this version. The counts are returned as the file claims them.
kv_counts read_kv_prologue(byte_source& src) {
    if (src.read_u32() != kv_magic) src.fail("invalid DIDIRE magic");
    if (src.read_u32() != kv_format_version) src.fail("unsupported DIDIRE version");
    kv_counts counts{};
    counts.entries = src.read_u64();
    counts.metadata_entries = src.read_u64();
    return counts;
}

void append_kv_prologue(std::string& out, std::uint64_t entries, std::uint64_t metadata_entries) {
    append_u32(out, kv_magic);
    append_u32(out, kv_format_version);
    append_u64(out, entries);
    append_u64(out, metadata_entries);
}

// Overwrites every field, so one record can be reused for successive entries and keep the capacity
// of its strings and shape.
void read_kv_entry(byte_source& src, kv_entry_record& entry) {
    read_string(src, entry.name);
    entry.layer_id = src.read_u32();
    entry.kv_role = src.read_u32();
    entry.sequence_id = src.read_u64();
    entry.token_start = src.read_u64();
    entry.token_count = src.read_u64();
    const std::uint32_t ndim = src.read_u32();
    entry.shape.clear();
    // A rank can claim more dimensions than the file holds: beyond a few the
    // shape grows as dimensions really arrive.
    entry.shape.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({ndim, src.remaining() / 8, 64})));
    for (std::uint32_t i = 0; i < ndim; ++i) entry.shape.push_back(src.read_u64());
    read_string(src, entry.dtype);
    entry.payload_offset = src.read_u64();
    entry.logical_nbytes = src.read_u64();
    entry.stored_nbytes = src.read_u64();
    entry.flags = src.read_u32();
    entry.codec = src.read_u32();
    entry.shuffle_elem_size = src.read_u32();
    entry.reserved = src.read_u32();
    entry.checksum_type = src.read_u32();
    src.read_exact(entry.checksum.data(), entry.checksum.size());
}

// Returns the offset just past the stored payload. Whether that lies inside the file is not tested
// here.
std::uint64_t check_kv_entry(std::string_view label, const kv_entry_record& entry) {
    const bool compressed = has_flag(entry.flags, tensor_flag::compressed);
    const bool shuffled = has_flag(entry.flags, tensor_flag::byte_shuffled);
    if (entry.name.empty() || entry.dtype.empty()) fail_labelled(label, "DIDIRE entry has empty name or dtype");
    if (entry.reserved != 0) fail_labelled(label, "DIDIRE entry has non-zero reserved field");
    if (entry.flags > tensor_flags_known) fail_labelled(label, "DIDIRE entry has unknown flags");
    if (entry.codec > value_of(codec::zstd)) fail_labelled(label, "DIDIRE entry has unknown codec");
    // Together with the next test this makes flag and codec agree in both directions.
    if (compressed && entry.codec == value_of(codec::none))
        fail_labelled(label, "compressed DIDIRE entry has NONE codec");
    if (!compressed && entry.codec != value_of(codec::none))
        fail_labelled(label, "uncompressed DIDIRE entry has non-NONE codec");
    // The zero test comes first because the remainder would otherwise divide by zero. Ten logical
    // bytes with an element size of 4 leave 2 over and are refused.
    if (shuffled && (entry.shuffle_elem_size == 0 || entry.logical_nbytes % entry.shuffle_elem_size != 0))
        fail_labelled(label, "byte-shuffled DIDIRE entry has incompatible shuffle size");
    std::uint64_t end = 0;
    // Without this, an offset 8 below 2^64 with 16 stored bytes would wrap to an end of 8 and look
    // like a small range.
    if (__builtin_add_overflow(entry.payload_offset, entry.stored_nbytes, &end))
        fail_labelled(label, "DIDIRE entry payload range overflows");
    validate_checksum_field(static_cast<std::int32_t>(entry.checksum_type), entry.checksum.data(), label,
                            kv_entry_object);
    return end;
}

// Does not run check_kv_entry; only the rank is tested.
void append_kv_entry(std::string& out, const kv_entry_record& entry) {
    append_string(out, entry.name);
    append_u32(out, entry.layer_id);
    append_u32(out, entry.kv_role);
    append_u64(out, entry.sequence_id);
    append_u64(out, entry.token_start);
    append_u64(out, entry.token_count);
    // The rank field has 32 bits, and a larger count would be cut by the cast. The throw comes
    // after earlier fields were appended, so out then ends in a partial entry.
    if (entry.shape.size() > UINT32_MAX) fail("DIDIRE entry " + entry.name + " has too many dimensions");
    append_u32(out, static_cast<std::uint32_t>(entry.shape.size()));
    for (std::uint64_t dim : entry.shape) append_u64(out, dim);
    append_string(out, entry.dtype);
    append_u64(out, entry.payload_offset);
    append_u64(out, entry.logical_nbytes);
    append_u64(out, entry.stored_nbytes);
    append_u32(out, entry.flags);
    append_u32(out, entry.codec);
    append_u32(out, entry.shuffle_elem_size);
    append_u32(out, entry.reserved);
    append_u32(out, entry.checksum_type);
    out.append(reinterpret_cast<const char*>(entry.checksum.data()), entry.checksum.size());
}

}  // namespace orvatensors

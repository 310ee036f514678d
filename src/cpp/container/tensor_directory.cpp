#include "container/tensor_directory.hpp"
#include "common/failure.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvatensors {
namespace {

// The first block of copied strings; each next one is twice as large, up
// to the largest.
constexpr std::size_t first_arena_block = 64u << 10;
constexpr std::size_t largest_arena_block = 4u << 20;
// Reservations made from counts in the file stop here; larger directories
// grow as their records really arrive.
constexpr std::uint64_t reserve_limit = 1u << 16;

std::string_view read_compact_string(byte_source& src, string_arena& arena) {
    const std::uint32_t n = src.read_u32();
    if (n == 0) return {};
    const std::string_view bytes = src.read_view(n);
    return src.views_are_stable() ? bytes : arena.store(bytes);
}

std::string with_name(std::string_view before, std::string_view name, std::string_view after) {
    std::string text;
    text.reserve(before.size() + name.size() + after.size());
    text.append(before).append(name).append(after);
    return text;
}

// The first record, in directory order, whose name an earlier record has;
// none when all differ. name_of(i) is the name of record i < count.
template <class NameOf>
std::optional<std::uint64_t> first_repeated_name(std::uint64_t count, NameOf&& name_of) {
    directory_vector<std::uint64_t> order(count);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    // Equal names in record order: the second of each run is the first repeat.
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        const int by_name = name_of(a).compare(name_of(b));
        return by_name != 0 ? by_name < 0 : a < b;
    });
    std::optional<std::uint64_t> first;
    for (std::uint64_t i = 1; i < count; ++i)
        if (name_of(order[i]) == name_of(order[i - 1]) && (!first || order[i] < *first)) first = order[i];
    return first;
}

// Fails with the first repeated name among the records read and, when given,
// the name of the record being read: the message a check of every name as
// it arrived would have given first.
void fail_on_repeated_name(const byte_source& src, const tensor_directory& directory,
                           std::optional<std::string_view> reading) {
    const std::uint64_t read = directory.tensors.size();
    auto name_of = [&](std::uint64_t i) { return i < read ? directory.tensors[i].name : *reading; };
    if (const std::optional<std::uint64_t> repeat = first_repeated_name(read + (reading ? 1 : 0), name_of))
        src.fail(with_name("duplicate tensor name: ", name_of(*repeat), ""));
}

void read_tensor_record(byte_source& src, tensor_directory& directory, std::optional<std::string_view>& name,
                        std::string& object) {
    tensor_record t{};
    t.name = read_compact_string(src, directory.strings);
    name = t.name;

    const std::uint32_t flags = src.read_u32();
    if (flags > directory_flags_known) src.fail(with_name("tensor ", t.name, " has unknown directory flags"));

    t.ndim = src.read_u32();
    t.dims_offset = directory.dims.size();
    for (std::uint32_t i = 0; i < t.ndim; ++i) directory.dims.push_back(src.read_u64());
    std::reverse(directory.dims.begin() + static_cast<std::ptrdiff_t>(t.dims_offset), directory.dims.end());

    // Looked up at once: the name's bytes may not outlive the next read.
    const std::uint32_t dtype_length = src.read_u32();
    const std::string_view dtype_bytes = dtype_length == 0 ? std::string_view() : src.read_view(dtype_length);
    const std::optional<tensor_dtype> known = find_dtype(dtype_bytes);
    const std::string unknown = known ? std::string() : std::string(dtype_bytes);
    t.payload_offset = src.read_u64();
    const sized_dtype sized = resolve_tensor_size(known ? dtype_name(*known) : unknown, directory.shape(t));
    t.dtype = sized.dtype;
    t.logical_nbytes = sized.logical_nbytes;

    t.storage_format = flags & DIRECTORY_STORAGE_FORMAT ? read_compact_string(src, directory.strings)
                                                        : storage_raw_dense;
    t.stored_nbytes = flags & DIRECTORY_STORED_NBYTES ? src.read_u64() : t.logical_nbytes;
    t.tensor_flags = flags & DIRECTORY_TENSOR_FLAGS ? src.read_u32() : 0;
    t.compression_codec = flags & DIRECTORY_COMPRESSION_CODEC ? src.read_u32() : 0;
    t.shuffle_elem_size = flags & DIRECTORY_SHUFFLE_ELEM_SIZE ? src.read_u32() : 0;
    if (flags & DIRECTORY_CHECKSUM) {
        t.checksum_type = src.read_u32();
        src.read_exact(t.checksum.data(), t.checksum.size());
    }

    object.assign("tensor ").append(t.name);
    validate_checksum_field(static_cast<std::int32_t>(t.checksum_type), t.checksum.data(), src.label(), object);
    const bool compressed = has_flag(t.tensor_flags, tensor_flag::compressed);
    const bool shuffled = has_flag(t.tensor_flags, tensor_flag::byte_shuffled);
    if (t.tensor_flags > tensor_flags_known) src.fail(with_name("tensor ", t.name, " has unknown tensor flags"));
    if (t.compression_codec > value_of(codec::zstd))
        src.fail(with_name("tensor ", t.name, " has unknown compression codec"));
    if (t.storage_format.empty()) src.fail(with_name("tensor ", t.name, " has empty dtype or storage format"));
    if (!compressed && t.compression_codec != value_of(codec::none))
        src.fail(with_name("uncompressed tensor ", t.name, " has non-NONE codec"));
    if (t.storage_format == storage_raw_dense && !compressed && t.stored_nbytes != t.logical_nbytes)
        src.fail(with_name("raw_dense tensor ", t.name, " stored_nbytes != logical_nbytes"));
    if (compressed && t.compression_codec == value_of(codec::none))
        src.fail(with_name("compressed tensor ", t.name, " has NONE codec"));
    if (shuffled && t.shuffle_elem_size == 0)
        src.fail(with_name("byte-shuffled tensor ", t.name, " has zero shuffle size"));
    if (shuffled && t.logical_nbytes % t.shuffle_elem_size != 0)
        src.fail(with_name("byte-shuffled tensor ", t.name, " has incompatible logical size"));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(t.payload_offset, t.stored_nbytes, &end))
        src.fail(with_name("tensor ", t.name, " payload range overflows"));
    if (t.storage_format != storage_chunked_raw_dense && t.stored_nbytes != 0)
        directory.ranges.push_back({t.payload_offset, end});

    directory.tensors.push_back(std::move(t));
}

}  // namespace

std::string_view string_arena::store(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > left_) {
        next_block_ = std::min(next_block_ == 0 ? first_arena_block : 2 * next_block_, largest_arena_block);
        if (bytes.size() > next_block_ / 4) {
            // A long string gets a block of its own; the current block stays open.
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes.size()));
            std::memcpy(blocks_.back().get(), bytes.data(), bytes.size());
            return {blocks_.back().get(), bytes.size()};
        }
        if (next_block_ >= huge_page_bytes) {
            large_blocks_.emplace_back(next_block_);
            next_ = reinterpret_cast<char*>(large_blocks_.back().data());
        } else {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(next_block_));
            next_ = blocks_.back().get();
        }
        left_ = next_block_;
    }
    char* at = next_;
    std::memcpy(at, bytes.data(), bytes.size());
    next_ += bytes.size();
    left_ -= bytes.size();
    return {at, bytes.size()};
}

container_counts read_container_prologue(byte_source& src) {
    if (src.read_u32() != orva_magic) src.fail("invalid ORVA magic");
    if (src.read_u32() != orva_format_version) src.fail("unsupported ORVA format version; regenerate the artifact");
    container_counts counts{};
    counts.tensors = src.read_u64();
    counts.metadata_entries = src.read_u64();
    return counts;
}

void read_tensor_directory(byte_source& src, std::uint64_t count, tensor_directory& directory) {
    // A count can claim more records than the bytes left could hold.
    const std::uint64_t expected = std::min({count, src.remaining() / tensor_record_min_bytes, reserve_limit});
    directory.tensors.reserve(expected);
    directory.dims.reserve(2 * expected);
    directory.ranges.reserve(expected);
    // Repeated names are looked for once, by sorting (no crafted set of
    // names degrades that the way colliding hashes would a table); a record
    // that fails meanwhile first has the names up to it looked at.
    std::string object;
    std::optional<std::string_view> reading;
    try {
        for (std::uint64_t i = 0; i < count; ++i) {
            reading.reset();
            read_tensor_record(src, directory, reading, object);
        }
    } catch (const failure&) {
        fail_on_repeated_name(src, directory, reading);
        throw;
    }
    fail_on_repeated_name(src, directory, std::nullopt);
}

std::uint64_t aligned_header_length(std::uint64_t end_of_records, std::uint64_t alignment, std::string_view format) {
    const std::uint64_t rest = end_of_records % alignment;
    if (rest == 0) return end_of_records;
    std::uint64_t length = 0;
    if (__builtin_add_overflow(end_of_records, alignment - rest, &length))
        fail(std::string(format) + " alignment overflow");
    return length;
}

void check_payload_ranges(const byte_source& src, std::span<payload_range> ranges, std::uint64_t region_size,
                          std::string_view object) {
    auto before = [](const payload_range& a, const payload_range& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    };
    // Writers lay payloads out in order, so the sort is usually a no-op.
    if (!std::is_sorted(ranges.begin(), ranges.end(), before)) std::sort(ranges.begin(), ranges.end(), before);
    std::uint64_t running_end = 0;
    for (const payload_range& range : ranges) {
        if (range.start < running_end) src.fail(std::string(object) + " payload ranges overlap");
        running_end = range.end;
        if (running_end > region_size) src.fail(std::string(object) + " payload range exceeds file size");
    }
}

}  // namespace orvatensors

// The native part of the ORVA parse on whole files: prologue, tensor
// directory, chunked-tensor check, header length and payload ranges, the
// same steps the module's parse takes around its metadata block (which needs
// Python and is left out: the metadata count is read and not followed).
//
// The file is parsed from memory and from a descriptor; both must give the
// same refusal or the same directory. What is accepted must keep the format's
// promises: unique names, known flags and codecs, well-formed checksum
// fields, and every single-range payload inside the file.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "container/byte_source.hpp"
#include "container/directories.hpp"
#include "container/tensor_directory.hpp"
#include "fuzz_support.hpp"

namespace orvatensors::fuzz {
namespace {

// Payload offsets count from the end of the header rounded to this boundary. parse and the seed
// writer share the constant, so a seed's padding ends where parse expects the payload to start.
constexpr std::uint64_t alignment = 32;

// A refusal leaves `summary` empty, because it is filled last. `header_length` stays 0 unless the
// refusal comes after it was computed, so two parses that stop at different steps can differ here
// too.
struct parse_result {
    std::optional<std::string> error;
    std::string summary;  // every field of every record, in order
    std::uint64_t header_length = 0;
};

// Brings enums and integers of any width to one type, so they compare with plain numbers and can
// sit in the single braced list that summarise loops over.
template <class T>
std::uint64_t u64(T value) {
    return static_cast<std::uint64_t>(value);
}

void summarise(const tensor_directory& directory, std::string& out) {
    for (const tensor_record& t : directory.tensors) {
        out.append(t.name).push_back('|');
        out.append(t.storage_format).push_back('|');
        // The dimensions come through the directory, not from the record alone, so the directory
        // must be the one that holds the record.
        for (const std::uint64_t d : directory.shape(t)) out.append(std::to_string(d)).push_back(',');
        for (const std::uint64_t v :
             {u64(t.dtype), t.payload_offset, t.logical_nbytes, t.stored_nbytes, u64(t.tensor_flags),
              u64(t.compression_codec), u64(t.shuffle_elem_size), u64(t.checksum_type)})
            out.append(std::to_string(v)).push_back(',');
        out.append(t.checksum.begin(), t.checksum.end());
        out.push_back('\n');
    }
}

// The promises an accepted directory keeps.
void check_accepted(const tensor_directory& directory, std::uint64_t header_length, std::uint64_t file_size) {
    // The set holds views, not copies. The names must stay in place while it lives, which the
    // const directory ensures.
    std::set<std::string_view> names;
    for (const tensor_record& t : directory.tensors) {
        if (!names.insert(t.name).second) finding("two tensors share a name");
        if (u64(t.tensor_flags) > 3) finding("unknown tensor flags accepted");
        if (u64(t.compression_codec) > 1) finding("unknown codec accepted");
        const bool compressed = (u64(t.tensor_flags) & 1) != 0;
        // Flag bit 0 and a nonzero codec must come together: flags 1 with codec 0 is a finding,
        // and so is flags 0 with codec 1.
        if (compressed != (u64(t.compression_codec) != 0)) finding("compression flag and codec disagree");
        // The zero test comes first because the remainder after it would divide by zero.
        if ((u64(t.tensor_flags) & 2) != 0 &&
            (u64(t.shuffle_elem_size) == 0 || t.logical_nbytes % u64(t.shuffle_elem_size) != 0))
            finding("a byte-shuffled tensor with an unusable element size");
        const auto nonzero_from = [&](std::size_t first) {
            return std::any_of(t.checksum.begin() + static_cast<std::ptrdiff_t>(first), t.checksum.end(),
                               [](std::uint8_t b) { return b != 0; });
        };
        if (u64(t.checksum_type) > 2 || (u64(t.checksum_type) == 1 && nonzero_from(4)) ||
            (u64(t.checksum_type) == 0 && nonzero_from(0)))
            finding("a malformed checksum field accepted");
        // Chunked tensors are left out because they have no single range to test, and empty
        // payloads because they occupy no bytes at whatever offset they state.
        if (t.storage_format == "chunked_raw_dense" || t.stored_nbytes == 0) continue;
        // The offset is tested before it is subtracted, since the unsigned difference would
        // otherwise wrap and let a bad range pass. With an 80-byte file and a 64-byte header, 16
        // bytes are left: offset 10 with 8 stored bytes fails, as 8 is more than 6.
        if (t.payload_offset > file_size - header_length ||
            t.stored_nbytes > file_size - header_length - t.payload_offset)
            finding("a payload range outside the file accepted");
    }
}

// The steps depend on their order: the prologue gives the tensor count, and the cursor left after
// both directory reads marks where the header ends. Only a directory that passed every step is
// checked and summarised.
parse_result parse(byte_source& src) {
    parse_result result;
    try {
        const container_counts counts = read_container_prologue(src);
        tensor_directory directory;
        read_tensor_directory(src, counts.tensors, directory);
        container_directories found;
        read_directories(src, directory_counts{}, directory, found);  // no records: checks chunked tensors
        result.header_length = aligned_header_length(src.cursor(), alignment);
        // Must come before the subtraction below and the one in check_accepted, which both rely on
        // the file being at least as long as the header.
        if (src.size() < result.header_length) src.fail("metadata extends beyond file size");
        check_payload_ranges(src, directory.ranges, src.size() - result.header_length);
        check_accepted(directory, result.header_length, src.size());
        summarise(directory, result.summary);
    } catch (const std::runtime_error& e) {
        result.error = e.what();
        // The first prefix is the label that run gives both sources, so the two must change
        // together.
        if (!result.error->starts_with("fuzz.orva: ") && !result.error->starts_with("ORVA "))
            finding("a refusal without the label: " + *result.error);
    }
    return result;
}

outcome run(std::span<const std::uint8_t> input) {
    byte_source from_memory(input.data(), input.size(), "fuzz.orva", "ORVA metadata");
    const parse_result expected = parse(from_memory);
    memory_file file(input);
    byte_source from_fd(file.fd(), input.size(), "fuzz.orva", "ORVA metadata");
    const parse_result got = parse(from_fd);
    // Error texts are compared whole, so both sources need the same label and context. The header
    // length counts even when both refuse.
    if (got.error != expected.error || got.summary != expected.summary || got.header_length != expected.header_length)
        finding("descriptor and memory parses differ: " + got.error.value_or("<accepted>") + " / " +
                expected.error.value_or("<accepted>"));
    return expected.error ? outcome::refused : outcome::accepted;
}

// --- seeds: valid containers, written field by field -------------------------

// Which optional fields follow the fixed ones of a record.
enum : std::uint32_t {
    has_storage = 1,
    has_stored = 2,
    has_flags = 4,
    has_codec = 8,
    has_shuffle = 16,
    has_checksum = 32
};

// One tensor record; `fields` says which of the optional ones are written.
struct record {
    // Seeds name these members in designated initialisers, which must follow declaration order, so
    // moving a member breaks them. A value set without its bit in `fields` is not written.
    std::string name;
    std::string dtype = "U8";
    std::vector<std::uint64_t> shape{1};
    std::uint64_t payload_offset = 0;
    std::uint32_t fields = 0;
    std::string storage_format = "raw_dense";
    std::uint64_t stored_nbytes = 0;
    std::uint32_t tensor_flags = 0;
    std::uint32_t codec = 0;
    std::uint32_t shuffle = 0;
    std::uint32_t checksum_type = 0;
    bytes checksum = bytes(32);
};

bytes container(const std::vector<record>& records, std::size_t payload_size) {
    builder b;
    b.raw("ORVA").u32(1).u64(records.size()).u64(0);
    for (const record& r : records) {
        b.compact(r.name).u32(r.fields).u32(static_cast<std::uint32_t>(r.shape.size()));
        // Counting down with the test before the decrement also handles an empty shape, where
        // nothing is written.
        for (std::size_t i = r.shape.size(); i-- > 0;) b.u64(r.shape[i]);  // innermost first
        b.compact(r.dtype).u64(r.payload_offset);
        // Optional fields go out in the order of their bits, lowest first.
        if ((r.fields & has_storage) != 0) b.compact(r.storage_format);
        if ((r.fields & has_stored) != 0) b.u64(r.stored_nbytes);
        if ((r.fields & has_flags) != 0) b.u32(r.tensor_flags);
        if ((r.fields & has_codec) != 0) b.u32(r.codec);
        if ((r.fields & has_shuffle) != 0) b.u32(r.shuffle);
        if ((r.fields & has_checksum) != 0) b.u32(r.checksum_type).raw(r.checksum);
    }
    // The outer remainder turns a full 32 into 0: a size of 24 gets 8 zeros, a size of 64 gets
    // none.
    b.zeros((alignment - b.size() % alignment) % alignment);
    b.raw(pattern_bytes(payload_size, 7));
    return b.take();
}

std::vector<bytes> seeds() {
    std::vector<bytes> out;
    out.push_back(container({}, 0));
    out.push_back(container({{.name = "w", .shape = {16}}}, 16));
    out.push_back(container({{.name = "scalar", .dtype = "F32", .shape = {}}}, 4));

    const char* dtypes[] = {"BOOL", "I8", "F8_E4M3", "I16", "BF16", "F16", "I32", "F32", "I64", "F64", "F4", "U64"};
    std::vector<record> mixed;
    mixed.reserve(std::size(dtypes));
    // Slots are 64 bytes apart, enough for the largest tensor here: 2 x 4 elements of 8 bytes, as
    // F64 and U64 have.
    for (std::size_t i = 0; i < std::size(dtypes); ++i)
        mixed.push_back({.name = "model.layers." + std::to_string(i) + ".weight",
                         .dtype = dtypes[i],
                         .shape = {2, 3 + i % 2},
                         .payload_offset = 64 * i});
    out.push_back(container(mixed, 64 * std::size(dtypes)));

    bytes crc_field = {0x26, 0x39, 0xF4, 0xCB};
    // Zero-fills bytes 4 to 31, which checksum type 1 requires.
    crc_field.resize(32);
    // Ranges lie end to end: 100 stored bytes at 0, then 8 x 4 x 4 = 128 at 100, then 40 at 228,
    // which makes 268. The payload itself is a plain pattern, not ZSTD frames.
    out.push_back(container({{.name = "zstd",
                              .dtype = "F16",
                              .shape = {64, 8},
                              .fields = has_stored | has_flags | has_codec | has_checksum,
                              .stored_nbytes = 100,
                              .tensor_flags = 1,
                              .codec = 1,
                              .checksum_type = 1,
                              .checksum = crc_field},
                             {.name = "planes",
                              .dtype = "F32",
                              .shape = {8, 4},
                              .payload_offset = 100,
                              .fields = has_flags | has_shuffle | has_checksum,
                              .tensor_flags = 2,
                              .shuffle = 4,
                              .checksum_type = 2,
                              .checksum = pattern_bytes(32, 3)},
                             {.name = "both",
                              .dtype = "I64",
                              .shape = {16},
                              .payload_offset = 228,
                              .fields = has_stored | has_flags | has_codec | has_shuffle,
                              .stored_nbytes = 40,
                              .tensor_flags = 3,
                              .codec = 1,
                              .shuffle = 8}},
                            268));
    // Both tensors sit at offset 0, but the chunked one stores nothing. The custom one stores 9
    // bytes for 4 logical ones, and its range is still checked.
    out.push_back(container(
        {{.name = "chunked", .shape = {0}, .fields = has_storage | has_stored, .storage_format = "chunked_raw_dense"},
         {.name = "custom",
          .shape = {4},
          .fields = has_storage | has_stored,
          .storage_format = "other_layout",
          .stored_nbytes = 9}},
        9));

    // Directory order is the reverse of file order: each tensor takes 3 x 2 = 6 bytes, t0 starts
    // at 234 and t39 at 0, filling 240 without gaps.
    std::vector<record> many;
    many.reserve(40);
    for (std::uint64_t i = 0; i < 40; ++i)
        many.push_back({.name = "t" + std::to_string(i), .dtype = "U16", .shape = {3}, .payload_offset = 6 * (39 - i)});
    out.push_back(container(many, 240));
    return out;
}

}  // namespace

const fuzz_target container_header_target{"container_header", run, seeds, 5};

}  // namespace orvatensors::fuzz

ORVATENSORS_LIBFUZZER_ENTRY(orvatensors::fuzz::container_header_target)

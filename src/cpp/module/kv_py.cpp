/*
 * Turns DIDIRE files into Python dictionaries and Python entry descriptions into DIDIRE files.
 * Parsing moves one cursor through the prologue, the metadata and the entry records, and checks
 * the payload ranges last, because the payload start is known only when the directory has ended.
 * Writing makes two passes over the entries: the first reads the descriptions and gives each its
 * payload offset, the second copies the data, computes missing checksums and appends the records.
 * The output path is handed to the file writer only after both passes have succeeded, and by then
 * no Python object is needed.
 */
#include "module/kv_py.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.hpp"
#include "container/payload_decode.hpp"
#include "container/tensor_directory.hpp"
#include "container/writer.hpp"
#include "kv/kv_entry.hpp"
#include "kv/kv_file.hpp"
#include "module/descriptions_py.hpp"
#include "module/held_data.hpp"
#include "module/metadata_py.hpp"
#include "module/py_objects.hpp"

namespace orvatensors::binding {
namespace {

// Reservations made from the entry count of a file stop here; larger
// directories grow as their records really arrive.
constexpr std::uint64_t reserve_limit = 1u << 16;

// The alignment of the payload start: "general.alignment", else the default.
std::uint64_t kv_alignment(std::string_view label, const py::dict& metadata) {
    if (!metadata.contains("general.alignment")) return kv_default_alignment;
    // The cast throws for a value that is not an unsigned 64-bit integer, such as a string or a
    // list, so a wrong type never falls back to the default.
    const auto alignment = py::cast<std::uint64_t>(metadata["general.alignment"]);
    if (alignment == 0) fail_labelled(label, "general.alignment must be non-zero");
    return alignment;
}

// The keys of an entry dict, in their order.
constexpr std::array<const char*, 17> entry_keys = {
    "entry_id",       "name",          "layer_id", "kv_role", "sequence_id",
    "token_start",    "token_count",   "shape",    "dtype",   "payload_offset",
    "logical_nbytes", "stored_nbytes", "flags",    "codec",   "shuffle_elem_size",
    "checksum_type",  "checksum",
};

// The keys of every entry dict, and values that many entries share: they
// are immutable, so one object each serves them all.
class entry_objects {
public:
    entry_objects() {
        for (std::size_t i = 0; i < entry_keys.size(); ++i) keys_[i] = steal(PyUnicode_InternFromString(entry_keys[i]));
    }
    // A borrowed reference: PyDict_SetItem takes its own, so callers must not release this one.
    PyObject* key(std::size_t i) const { return keys_[i].ptr(); }
    // Remembers only the latest dtype, which suits runs of equal ones: three entries with dtypes
    // A, A, B decode twice, and a return to A decodes again. The caller gets a new reference.
    PyObject* dtype(std::string_view bytes) {
        // The null test matters for an empty dtype in the first entry: it equals the initial
        // dtype_bytes_, and without the test a null object would be returned.
        if (!dtype_ || bytes != dtype_bytes_) {
            // Decoding comes first, so bytes that fail to decode leave the old object and its
            // bytes still paired.
            dtype_ = steal(decode_utf8(bytes));
            dtype_bytes_.assign(bytes);
        }
        // The caller will release what it gets, so the cache hands out an extra reference and
        // keeps its own.
        return Py_NewRef(dtype_.ptr());
    }
    // Only the all-zero field is shared, made when first met; any other value gets a bytes object
    // of its own.
    PyObject* checksum(const checksum_field& field) {
        if (field != checksum_field{}) return bytes_object(field.data(), field.size());
        if (!zero_checksum_) zero_checksum_ = steal(bytes_object(field.data(), field.size()));
        return Py_NewRef(zero_checksum_.ptr());
    }

private:
    std::array<py::object, entry_keys.size()> keys_;
    py::object dtype_;
    std::string dtype_bytes_;
    py::object zero_checksum_;
};

// Returns a new reference. Values are matched to entry_keys by position alone, so the put calls
// below must stay in the order of that array and be as many as its keys.
PyObject* entry_dict(std::uint64_t id, const kv_entry_record& entry, entry_objects& shared) {
    py::object dict = steal(PyDict_New());
    std::size_t k = 0;
    // Takes over the reference it is given. The dict adds its own, and held drops the passed one
    // on success and on failure alike.
    auto put = [&](PyObject* value) {
        const py::object held = steal(value);
        if (PyDict_SetItem(dict.ptr(), shared.key(k++), held.ptr()) != 0) throw py::error_already_set();
    };
    put(u64_object(id));
    put(decode_utf8(entry.name));
    put(u64_object(entry.layer_id));
    put(u64_object(entry.kv_role));
    put(u64_object(entry.sequence_id));
    put(u64_object(entry.token_start));
    put(u64_object(entry.token_count));
    PyObject* shape = checked(PyList_New(static_cast<Py_ssize_t>(entry.shape.size())));
    // PyList_SET_ITEM takes over each number's reference, so none is released here.
    for (std::size_t i = 0; i < entry.shape.size(); ++i)
        PyList_SET_ITEM(shape, static_cast<Py_ssize_t>(i), u64_object(entry.shape[i]));
    put(shape);
    put(shared.dtype(entry.dtype));
    put(u64_object(entry.payload_offset));
    put(u64_object(entry.logical_nbytes));
    put(u64_object(entry.stored_nbytes));
    put(u64_object(entry.flags));
    put(u64_object(entry.codec));
    put(u64_object(entry.shuffle_elem_size));
    put(u64_object(entry.checksum_type));
    put(shared.checksum(entry.checksum));
    return dict.release().ptr();
}

// An entry between the two passes of build_kv_file: its offset and sizes are final, but its bytes
// are not copied yet, so data has to live until the second pass. checksum_given tells that pass
// whether to keep the field or compute it.
struct pending_entry {
    kv_entry_record record;
    held_data data;
    bool checksum_given;
};

// A name or dtype as its UTF-8 bytes. Bytes objects must hold UTF-8 too:
// the reader decodes them strictly and would refuse the whole file.
std::string text_field(const py::object& value) {
    std::string bytes = py::cast<std::string>(value);
    // The decoded object is dropped at once; the call is made for its failure on bad bytes. A str
    // needs no such test, as the cast has just encoded it.
    if (!PyUnicode_Check(value.ptr())) steal(decode_utf8(bytes));
    return bytes;
}

// One entry description, its keys read in the documented order.
pending_entry read_entry(const description& d, std::size_t index, std::uint64_t payload_offset,
                         const std::string& path) {
    kv_entry_record e;
    const std::optional<py::object> name = d.optional<py::object>("name");
    // The default name comes from the position in the list, so the third entry without a name
    // becomes "kv.2".
    e.name = name ? text_field(*name) : "kv." + std::to_string(index);
    e.dtype = text_field(d.required<py::object>("logical_dtype"));
    held_data data(d.required<py::object>("data"), "DIDIRE entry " + e.name);
    e.shape = d.required<std::vector<std::uint64_t>>("shape");
    // Left out, the logical size equals the stored one.
    e.logical_nbytes = d.optional_or<std::uint64_t>("logical_nbytes", data.size());
    // The given value is only a cross-check, and the record takes its size from the data: 100
    // bytes described with stored_nbytes 96 are refused.
    if (const std::optional<std::uint64_t> stored = d.optional<std::uint64_t>("stored_nbytes");
        stored && *stored != data.size())
        fail("DIDIRE stored_nbytes must match data length");
    e.stored_nbytes = data.size();
    e.checksum_type = d.optional_or<std::uint32_t>("checksum_type", value_of(checksum_kind::sha256));
    const std::optional<std::string> checksum = d.optional<std::string>("checksum");
    if (checksum) {
        // The copy below reads a fixed number of bytes, so a shorter string must be stopped before
        // it.
        if (checksum->size() != checksum_field_size) fail("DIDIRE checksum must be exactly 32 bytes");
        std::memcpy(e.checksum.data(), checksum->data(), checksum_field_size);
        validate_checksum_field(static_cast<std::int32_t>(e.checksum_type), e.checksum.data(), path, kv_entry_object);
    } else if (e.checksum_type > value_of(checksum_kind::sha256)) {
        // With no checksum given, the second pass would have to compute one, so a type above
        // sha256 is refused before any payload is gathered.
        fail("unsupported DIDIRE checksum type");
    }
    e.layer_id = d.optional_or<std::uint32_t>("layer_id", 0);
    e.kv_role = d.optional_or<std::uint32_t>("kv_role", 0);
    e.sequence_id = d.optional_or<std::uint64_t>("sequence_id", 0);
    e.token_start = d.optional_or<std::uint64_t>("token_start", 0);
    e.token_count = d.optional_or<std::uint64_t>("token_count", 0);
    e.flags = d.optional_or<std::uint32_t>("flags", 0);
    e.codec = d.optional_or<std::uint32_t>("codec", 0);
    e.shuffle_elem_size = d.optional_or<std::uint32_t>("shuffle_elem_size", 0);
    // Counted from the start of the payload, not of the file, so it can be set while the header's
    // length is still unknown.
    e.payload_offset = payload_offset;
    // What the reader would refuse is refused now, with its words. A checksum
    // still to be computed is all zeros here, which passes for every type
    // that can be computed, as the computed field will.
    check_kv_entry(path, e);
    return pending_entry{std::move(e), std::move(data), checksum.has_value()};
}

// The metadata block as the reader will decode it: what it would refuse
// (a duplicate key, a key that is not UTF-8, an alignment of 0 or of
// another type) fails before the file exists.
void check_written_metadata(const std::string& path, std::string_view header, std::uint64_t metadata_entries) {
    // The header holds just the prologue and the metadata at this point, so this has to run before
    // any entry record is appended.
    byte_source src(header.data(), header.size(), path, std::string(kv_context));
    read_kv_prologue(src);
    // The decoded dictionary and the alignment are dropped; only an exception from either call
    // matters.
    kv_alignment(path, read_metadata_block(src, metadata_entries, kv_metadata_block));
}

// The parts of a finished file in memory. None refers to a Python object, which lets the write run
// without the interpreter lock.
struct kv_file_contents {
    std::string header;
    std::uint64_t padding = 0;
    host_bytes payload;
};

kv_file_contents build_kv_file(const std::string& path, const py::iterable& entries, const py::dict& metadata,
                               std::uint64_t alignment) {
    require_kv_alignment(alignment);
    // The prologue states the entry count before any entry is read, so the items are fixed first.
    const py::tuple items = snapshot_items(entries);
    kv_file_contents file;
    // Counted after the snapshot, since running the caller's iterable may change the dictionary,
    // and the prologue must state as many entries as are then appended.
    const std::uint64_t metadata_entries = py::len(metadata);
    append_kv_prologue(file.header, items.size(), metadata_entries);
    write_metadata_entries(file.header, metadata);
    check_written_metadata(path, file.header, metadata_entries);

    std::vector<pending_entry> pending;
    pending.reserve(items.size());
    std::uint64_t payload_size = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        pending.push_back(read_entry(description(items[i]), i, payload_size, path));
        // Entries are packed without gaps: data of 10, 0 and 6 bytes gets offsets 0, 10 and 10,
        // and the payload is 16 bytes.
        payload_size += pending.back().data.size();
    }

    // One contiguous payload, every byte of it filled below.
    file.payload = host_bytes(static_cast<std::size_t>(payload_size), true);
    for (pending_entry& entry : pending) {
        kv_entry_record& e = entry.record;
        // Empty data may come with a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (e.stored_nbytes != 0)
            std::memcpy(file.payload.data() + e.payload_offset, entry.data.data(), e.stored_nbytes);
        // Computed from the copy rather than the caller's buffer, so it describes the very bytes
        // that will be written.
        if (!entry.checksum_given)
            e.checksum = make_checksum_field(e.checksum_type, file.payload.data() + e.payload_offset, e.stored_nbytes);
        // The record can be appended only now that its checksum is final.
        append_kv_entry(file.header, e);
    }
    // Depends on the full header length, so it has to follow the last record.
    file.padding = alignment_padding(file.header.size(), alignment);
    return file;
}

}  // namespace

py::dict parse_kv_container(byte_source& src) {
    const collector_pause pause;
    const kv_counts counts = read_kv_prologue(src);
    py::dict metadata = read_metadata_block(src, counts.metadata_entries, kv_metadata_block);
    const std::uint64_t alignment = kv_alignment(src.label(), metadata);

    std::vector<payload_range> ranges;
    // The count is only the file's claim. A small file claiming a billion entries reserves no more
    // than its remaining bytes could hold, and never more than reserve_limit.
    ranges.reserve(std::min({counts.entries, src.remaining() / kv_entry_min_bytes, reserve_limit}));
    py::object entries = steal(PyList_New(0));
    entry_objects shared;
    kv_entry_record entry;
    for (std::uint64_t id = 0; id < counts.entries; ++id) {
        read_kv_entry(src, entry);
        // Each record is checked before its dict is built; the returned end closes its payload
        // range.
        const std::uint64_t end = check_kv_entry(src.label(), entry);
        // An entry without stored bytes occupies nothing, so it takes no part in the range check.
        if (entry.stored_nbytes != 0) ranges.push_back({entry.payload_offset, end});
        const py::object dict = steal(entry_dict(id, entry, shared));
        if (PyList_Append(entries.ptr(), dict.ptr()) != 0) throw py::error_already_set();
    }

    // The cursor marks the end of the directory only after the last record has been read.
    const std::uint64_t payload_start = aligned_header_length(src.cursor(), alignment, kv_context);
    // Must come before the subtraction below: with a size of 100 and a start of 128 the unsigned
    // difference would wrap to a huge payload size.
    if (src.size() < payload_start) src.fail("DIDIRE directory extends beyond file size");
    check_payload_ranges(src, ranges, src.size() - payload_start, kv_entry_object);

    py::dict result;
    result["version"] = py::int_(kv_format_version);
    result["metadata"] = std::move(metadata);
    result["entries"] = std::move(entries);
    // This one counts from the start of the file, while the offsets in the entries count from
    // here: a start of 4096 and an entry offset of 256 put the data at 4352.
    result["payload_offset"] = py::int_(payload_start);
    return result;
}

void write_kv_file_from_descriptions(const std::string& path, const py::iterable& entries, const py::dict& metadata,
                                     std::uint64_t alignment) {
    const kv_file_contents file = build_kv_file(path, entries, metadata, alignment);
    // All Python objects have been read by now, and file owns its bytes, so other threads may run
    // during the disk work.
    py::gil_scoped_release release;
    write_kv_container_file(path, file.header, file.padding, {file.payload.data(), file.payload.size()});
}

}  // namespace orvatensors::binding

/*
 * Parses everything before a container's payload and builds the dictionary returned to Python. One
 * byte source is read strictly forward: prologue, metadata, tensor directory, then the directories
 * whose counts the metadata announces. An overlay therefore has to be merged before those counts
 * are looked up. The final cursor gives the header length, the payload ranges are checked against
 * what remains, and only then are the tensor tuples built.
 */
#include "module/orva_parse_py.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "container/directories.hpp"
#include "container/dtype.hpp"
#include "container/tensor_directory.hpp"
#include "module/metadata_py.hpp"
#include "module/object_arenas_py.hpp"
#include "module/orva_directories_py.hpp"
#include "module/py_objects.hpp"

namespace orvatensors::binding {
namespace {

// A missing key gives nullopt, which stays distinct from a stored 0. A value that does not
// convert, such as a negative number or a string, throws from the cast.
std::optional<std::uint64_t> metadata_u64(const py::dict& metadata, const char* key) {
    if (!metadata.contains(key)) return std::nullopt;
    return py::cast<std::uint64_t>(metadata[key]);
}

// Without the count key the directory counts as empty and its format key is not looked at. A count
// that is present needs the v1 format even when it is 0.
std::uint64_t announced_count(const byte_source& src, const py::dict& metadata, const char* count_key,
                              const char* format_key, std::string_view requirement) {
    const std::optional<std::uint64_t> count = metadata_u64(metadata, count_key);
    if (!count) return 0;
    if (!metadata.contains(format_key) || py::cast<std::string>(metadata[format_key]) != directory_format_v1)
        src.fail(requirement);
    return *count;
}

directory_counts read_directory_announcements(const byte_source& src, const py::dict& metadata) {
    directory_counts announced;
    announced.chunks = announced_count(src, metadata, "orva.chunk_directory.count", "orva.chunk_directory.format",
                                       "chunk directory requires orva.chunk_directory.format=v1");
    announced.segments = announced_count(src, metadata, "orva.segment_directory.count", "orva.segment_directory.format",
                                         "segment directory requires orva.segment_directory.format=v1");
    announced.experts = announced_count(src, metadata, "orva.moe.expert_table.count", "orva.moe.expert_table.format",
                                        "MoE expert table requires orva.moe.expert_table.format=v1");
    // Left optional, unlike the three counts, so that a missing value is not taken for 0 experts.
    announced.n_experts = metadata_u64(metadata, "orva.moe.n_experts");
    return announced;
}

// Python objects that many records share: they are immutable, so one each.
class record_objects {
public:
    // Each name is made on first use, in the slot indexed by the enum's value, which must lie
    // below dtype_count. The caller gets a new reference because PyTuple_SET_ITEM takes ownership
    // of what it is given.
    PyObject* dtype(tensor_dtype dtype) {
        py::object& slot = dtypes_[static_cast<std::size_t>(dtype)];
        if (!slot) slot = steal(decode_utf8(dtype_name(dtype)));
        return Py_NewRef(slot.ptr());
    }
    PyObject* storage_format(std::string_view format) {
        // Only the raw dense name is shared; another format gets a new string for each tensor.
        if (format != storage_raw_dense) return decode_utf8(format);
        if (!raw_dense_) raw_dense_ = steal(decode_utf8(format));
        return Py_NewRef(raw_dense_.ptr());
    }
    PyObject* checksum(const checksum_field& field) {
        // A field with a non-zero byte gets its own bytes object. All-zero fields share one, so
        // 10,000 tensors without a checksum cost one object, not 10,000.
        if (field != checksum_field{})
            return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(field.data()), field.size()));
        if (!zero_checksum_) {
            const checksum_field zeros{};
            zero_checksum_ = steal(
                PyBytes_FromStringAndSize(reinterpret_cast<const char*>(zeros.data()), zeros.size()));
        }
        return Py_NewRef(zero_checksum_.ptr());
    }

private:
    std::array<py::object, dtype_count> dtypes_;
    py::object raw_dense_;
    py::object zero_checksum_;
};

PyObject* tensor_tuple(const tensor_directory& directory, std::size_t id, record_objects& shared) {
    const tensor_record& tensor = directory.tensors[id];
    // Owned from the start, so a throw in a later conversion frees the tuple with the slots filled
    // so far; slots still null are accepted on release. The slot numbers are the layout Python
    // code sees, so reordering them changes the result.
    py::object tuple = steal(PyTuple_New(14));
    PyObject* t = tuple.ptr();
    PyTuple_SET_ITEM(t, 0, decode_utf8(tensor.name));
    PyTuple_SET_ITEM(t, 1, u64_object(id));
    PyTuple_SET_ITEM(t, 2, shared.dtype(tensor.dtype));
    const std::span<const std::uint64_t> shape = directory.shape(tensor);
    PyObject* dims = checked(PyList_New(static_cast<Py_ssize_t>(shape.size())));
    // Stored in the tuple before it is filled, so that a throw inside the loop frees the list too.
    PyTuple_SET_ITEM(t, 3, dims);
    for (std::size_t i = 0; i < shape.size(); ++i)
        PyList_SET_ITEM(dims, static_cast<Py_ssize_t>(i), u64_object(shape[i]));
    PyTuple_SET_ITEM(t, 4, u64_object(tensor.payload_offset));
    PyTuple_SET_ITEM(t, 5, u64_object(tensor.logical_nbytes));
    PyTuple_SET_ITEM(t, 6, u64_object(tensor.stored_nbytes));
    PyTuple_SET_ITEM(t, 7, u64_object(tensor.tensor_flags));
    PyTuple_SET_ITEM(t, 8, u64_object(tensor.compression_codec));
    PyTuple_SET_ITEM(t, 9, u64_object(tensor.shuffle_elem_size));
    PyTuple_SET_ITEM(t, 10, u64_object(tensor.checksum_type));
    PyTuple_SET_ITEM(t, 11, shared.checksum(tensor.checksum));
    PyTuple_SET_ITEM(t, 12, shared.storage_format(tensor.storage_format));
    // A tensor without chunks gets an empty list in this slot, not None.
    PyObject* chunks = checked(PyList_New(static_cast<Py_ssize_t>(tensor.chunks.size())));
    PyTuple_SET_ITEM(t, 13, chunks);
    for (std::size_t i = 0; i < tensor.chunks.size(); ++i)
        PyList_SET_ITEM(chunks, static_cast<Py_ssize_t>(i), chunk_tuple(tensor.chunks[i]));
    return tuple.release().ptr();
}

py::dict container_result(const byte_source& src, py::dict metadata, const tensor_directory& directory,
                          const container_directories& found, std::uint64_t header_length,
                          const footer_overlay_state& overlay) {
    const std::size_t count = directory.tensors.size();
    py::object records = steal(PyList_New(static_cast<Py_ssize_t>(count)));
    record_objects shared;
    for (std::size_t id = 0; id < count; ++id)
        PyList_SET_ITEM(records.ptr(), static_cast<Py_ssize_t>(id), tensor_tuple(directory, id, shared));
    py::dict result;
    result["version"] = py::int_(orva_format_version);
    result["metadata"] = std::move(metadata);
    result["tensor_records"] = std::move(records);
    result["segments"] = segment_dicts(found.segments);
    result["moe_experts"] = expert_dicts(found.experts, directory);
    result["header_length"] = py::int_(header_length);
    // The source's size is the base container's by now, so bytes of an overlay are not counted.
    // The overlay appender takes its base_size from this value.
    result["payload_end"] = py::int_(src.size());
    result["footer_overlay"] = overlay_dict(overlay);
    return result;
}

}  // namespace

py::dict parse_container(byte_source& src) {
    const collector_pause pause;
    // The overlay area is hidden from everything that follows.
    const footer_overlay_state overlay = read_footer_overlay(src);
    if (overlay.present) src.set_size(overlay.trailer.base_size);
    return parse_container_with_overlay(src, overlay);
}

py::dict parse_container_with_overlay(byte_source& src, const footer_overlay_state& overlay) {
    const container_counts counts = read_container_prologue(src);
    // Held in an optional so that, once made, it lasts to the end of the function and not just to
    // the end of the `if`. It is declared before the metadata and so is destroyed after it.
    std::optional<huge_page_arenas> arenas;
    if (counts.tensors >= huge_page_arenas_from) arenas.emplace();
    py::dict metadata = read_metadata_block(src, counts.metadata_entries, "metadata");
    // Merged before the counts and the alignment are looked up, so that each lookup below sees the
    // same dictionary.
    if (overlay.present) merge_footer_overlay(metadata, overlay.metadata);

    const directory_counts announced = read_directory_announcements(src, metadata);

    tensor_directory directory;
    container_directories found;
    // The tensor records precede the other directories in the source, and `directory` must be
    // filled before read_directories is handed it.
    read_tensor_directory(src, counts.tensors, directory);
    read_directories(src, announced, directory, found);

    std::uint64_t alignment = orva_default_alignment;
    if (const std::optional<std::uint64_t> given = metadata_u64(metadata, "general.alignment")) {
        if (*given == 0) src.fail("general.alignment must be non-zero");
        alignment = *given;
    }
    const std::uint64_t header_length = aligned_header_length(src.cursor(), alignment);
    // Must come before the subtraction, which is unsigned: a 1000-byte source with a header length
    // of 1024 fails here, where the region would otherwise wrap to nearly 2^64.
    if (src.size() < header_length) src.fail("metadata extends beyond file size");
    const std::uint64_t region = src.size() - header_length;
    // The limit for both checks is the length left after the aligned header, not the size of the
    // source.
    check_payload_ranges(src, directory.ranges, region);
    check_segment_ranges(src, found, region);
    return container_result(src, std::move(metadata), directory, found, header_length, overlay);
}

}  // namespace orvatensors::binding

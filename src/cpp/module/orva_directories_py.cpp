/*
 * Converts the chunk, segment and expert records of ORVA directories between C++ structs and
 * Python objects. Incoming descriptions are read key by key into records; where a description
 * belongs to a tensor, that tensor's position supplies or checks the tensor_id. Outgoing records
 * become dicts, or tuples in the case of chunk_tuple, with the key objects shared across a list of
 * segments or experts. Chunk decoding joins the two worlds: it turns its Python list into records
 * first and releases the interpreter lock only then.
 */
#include "module/orva_directories_py.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "common/failure.hpp"
#include "container/chunk_decode.hpp"
#include "module/py_objects.hpp"

namespace orvatensors::binding {
namespace {

// segment_dicts lists its values in this same order, and position alone ties a value to its key,
// so a change here needs the matching change there.
constexpr std::array<const char*, 15> segment_keys = {
    "segment_id",      "kind",         "priority",       "flags",          "layer_start",
    "layer_end",       "expert_start", "expert_end",     "payload_offset", "payload_size",
    "first_tensor_id", "tensor_count", "prefetch_group", "device_hint",    "cache_policy",
};
// Paired by position with the values in expert_dicts. The second key, tensor_name, is not a field
// of the record but is looked up in the tensor directory.
constexpr std::array<const char*, 8> expert_keys = {
    "tensor_id", "tensor_name", "layer_id", "expert_id", "expert_role", "segment_id", "prefetch_group", "cache_policy",
};

// Dicts that share their keys: the key objects are made once per list.
template <std::size_t N>
class keyed_dicts {
public:
    // Interning gives one object per name, which every dict made later refers to.
    explicit keyed_dicts(const std::array<const char*, N>& names) {
        for (std::size_t i = 0; i < N; ++i) keys_[i] = steal(checked(PyUnicode_InternFromString(names[i])));
    }
    // The values must come in the order of the names given to the constructor. A shorter braced
    // list would still compile and leave null objects at its end, so callers have to supply all N.
    py::dict make(const std::array<py::object, N>& values) const {
        py::dict d;
        // PyDict_SetItem adds references of its own to key and value, so keys_ stays usable for
        // the next dict and the caller's array releases its values as usual.
        for (std::size_t i = 0; i < N; ++i)
            if (PyDict_SetItem(d.ptr(), keys_[i].ptr(), values[i].ptr()) != 0) throw py::error_already_set();
        return d;
    }

private:
    std::array<py::object, N> keys_;
};

py::object number(std::uint64_t value) { return steal(u64_object(value)); }

// A nested description may leave tensor_id out, but may not contradict its place: under the tensor
// at position 3, a missing id or 3 passes and 5 fails.
void require_owner(const description& d, std::uint32_t owner, const std::string& owner_name, const char* what) {
    if (const std::optional<std::uint32_t> given = d.optional<std::uint32_t>("tensor_id"); given && *given != owner)
        fail("ORVA tensor " + owner_name + " " + what + " tensor_id " + std::to_string(*given) +
             " is not the tensor's position " + std::to_string(owner));
}

}  // namespace

// Serves two layouts. With an owner the chunk sits inside a tensor's description and takes its id
// from there; without one it comes from a flat list and must name its tensor itself.
chunk_record read_chunk_description(const description& d, std::optional<std::uint32_t> owner,
                                    const std::string& owner_name) {
    chunk_record c{};
    if (owner) {
        require_owner(d, *owner, owner_name, "chunk");
        c.tensor_id = *owner;
    } else {
        c.tensor_id = d.required<std::uint32_t>("tensor_id");
    }
    c.chunk_id = d.required<std::uint32_t>("chunk_id");
    c.logical_offset = d.required<std::uint64_t>("logical_offset");
    c.logical_size = d.required<std::uint64_t>("logical_size");
    c.payload_offset = d.required<std::uint64_t>("payload_offset");
    c.stored_size = d.required<std::uint64_t>("stored_size");
    c.codec = d.required<std::uint32_t>("codec");
    c.flags = d.required<std::uint32_t>("flags");
    c.checksum_type = d.required<std::uint32_t>("checksum_type");
    // A description without a checksum leaves the field all zeros.
    c.checksum.fill(0);
    if (const std::optional<std::string> field = d.optional<std::string>("checksum")) {
        // The size must match exactly, because the copy below reads a fixed number of bytes
        // whatever the string holds.
        if (field->size() != checksum_field_size) fail("ORVA chunk checksum field must be 32 bytes");
        std::memcpy(c.checksum.data(), field->data(), checksum_field_size);
    }
    return c;
}

std::vector<chunk_record> read_chunk_descriptions(py::handle chunks) {
    // The tuple keeps the items alive and their number fixed, even if reading a description runs
    // Python code that changes the caller's list.
    const py::tuple items = snapshot_items(chunks);
    std::vector<chunk_record> records;
    records.reserve(items.size());
    // With no owner to take it from, each description here has to carry its own tensor_id.
    for (py::handle item : items) records.push_back(read_chunk_description(description(item), std::nullopt, {}));
    return records;
}

// carrier is the tensor the segment falls back to when the description does not say which tensors
// it covers. Only segment_id is required.
segment_record read_segment_description(const description& d, std::uint32_t carrier) {
    segment_record s{};
    s.segment_id = d.required<std::uint32_t>("segment_id");
    s.kind = d.optional_or<std::uint32_t>("kind", 0);
    s.priority = d.optional_or<std::uint32_t>("priority", 0);
    s.flags = d.optional_or<std::uint32_t>("flags", 0);
    s.layer_start = d.optional_or<std::uint32_t>("layer_start", 0);
    s.layer_end = d.optional_or<std::uint32_t>("layer_end", 0);
    s.expert_start = d.optional_or<std::uint32_t>("expert_start", 0);
    s.expert_end = d.optional_or<std::uint32_t>("expert_end", 0);
    s.payload_offset = d.optional_or<std::uint64_t>("payload_offset", 0);
    s.payload_size = d.optional_or<std::uint64_t>("payload_size", 0);
    // Together with the default count of 1 below, this makes a bare segment cover just its
    // carrier: for carrier 7 it starts at tensor 7 and ends there.
    s.first_tensor_id = d.optional_or<std::uint32_t>("first_tensor_id", carrier);
    s.tensor_count = d.optional_or<std::uint32_t>("tensor_count", 1);
    s.prefetch_group = d.optional_or<std::uint32_t>("prefetch_group", 0);
    s.device_hint = d.optional_or<std::uint32_t>("device_hint", 0);
    s.cache_policy = d.optional_or<std::uint32_t>("cache_policy", 0);
    return s;
}

expert_record read_expert_description(const description& d, std::uint32_t owner, const std::string& owner_name) {
    // Runs before the record is filled, so the owner's position can be stored below without
    // looking at the description's tensor_id again.
    require_owner(d, owner, owner_name, "moe_expert");
    expert_record e{};
    e.tensor_id = owner;
    e.layer_id = d.required<std::uint32_t>("layer_id");
    e.expert_id = d.required<std::uint32_t>("expert_id");
    e.expert_role = d.optional_or<std::uint32_t>("expert_role", 0);
    // The default is a constant of its own rather than 0, since read_segment_description accepts 0
    // as the id of a segment.
    e.segment_id = d.optional_or<std::uint32_t>("segment_id", expert_without_segment);
    e.prefetch_group = d.optional_or<std::uint32_t>("prefetch_group", 0);
    e.cache_policy = d.optional_or<std::uint32_t>("cache_policy", 0);
    return e;
}

// Leaves tensor_id out, so the dict suits a place inside its tensor's description. It has every
// key that read_chunk_description requires when an owner is passed, and can be read back that way.
py::dict chunk_description(const chunk_record& c) {
    py::dict d;
    d["chunk_id"] = py::int_(c.chunk_id);
    d["logical_offset"] = py::int_(c.logical_offset);
    d["logical_size"] = py::int_(c.logical_size);
    d["payload_offset"] = py::int_(c.payload_offset);
    d["stored_size"] = py::int_(c.stored_size);
    d["codec"] = py::int_(c.codec);
    d["flags"] = py::int_(c.flags);
    d["checksum_type"] = py::int_(c.checksum_type);
    d["checksum"] = py::bytes(reinterpret_cast<const char*>(c.checksum.data()), c.checksum.size());
    return d;
}

// Returns a new reference. Callers tell the fields apart by position only, so the order is part of
// the interface; unlike chunk_description it starts with the tensor_id.
PyObject* chunk_tuple(const chunk_record& chunk) {
    // Held by an owning object while it is filled: if a conversion throws, the tuple is released
    // with its remaining slots still null, which its deallocation allows.
    py::object tuple = steal(PyTuple_New(10));
    PyObject* t = tuple.ptr();
    // PyTuple_SET_ITEM takes over the new reference, so nothing is released here.
    PyTuple_SET_ITEM(t, 0, u64_object(chunk.tensor_id));
    PyTuple_SET_ITEM(t, 1, u64_object(chunk.chunk_id));
    PyTuple_SET_ITEM(t, 2, u64_object(chunk.logical_offset));
    PyTuple_SET_ITEM(t, 3, u64_object(chunk.logical_size));
    PyTuple_SET_ITEM(t, 4, u64_object(chunk.payload_offset));
    PyTuple_SET_ITEM(t, 5, u64_object(chunk.stored_size));
    PyTuple_SET_ITEM(t, 6, u64_object(chunk.codec));
    PyTuple_SET_ITEM(t, 7, u64_object(chunk.flags));
    PyTuple_SET_ITEM(t, 8, u64_object(chunk.checksum_type));
    PyTuple_SET_ITEM(t, 9, bytes_object(chunk.checksum.data(), chunk.checksum.size()));
    // Gives up ownership without dropping the reference, which passes to the caller.
    return tuple.release().ptr();
}

py::list segment_dicts(const std::vector<segment_record>& segments) {
    py::list out;
    // Returns before the key objects are made, so a directory without segments costs only the
    // empty list.
    if (segments.empty()) return out;
    const keyed_dicts<segment_keys.size()> dicts(segment_keys);
    for (const segment_record& s : segments) {
        // The temporary array owns the numbers until the dict has its own references. The fields
        // follow the order of segment_keys.
        out.append(dicts.make({
            number(s.segment_id),
            number(s.kind),
            number(s.priority),
            number(s.flags),
            number(s.layer_start),
            number(s.layer_end),
            number(s.expert_start),
            number(s.expert_end),
            number(s.payload_offset),
            number(s.payload_size),
            number(s.first_tensor_id),
            number(s.tensor_count),
            number(s.prefetch_group),
            number(s.device_hint),
            number(s.cache_policy),
        }));
    }
    return out;
}

// Each tensor_id is used directly as an index into directory.tensors, so it must be below the
// number of tensors by the time this is called.
py::list expert_dicts(const std::vector<expert_record>& experts, const tensor_directory& directory) {
    py::list out;
    if (experts.empty()) return out;
    const keyed_dicts<expert_keys.size()> dicts(expert_keys);
    for (const expert_record& e : experts) {
        // The order is that of expert_keys. The name is decoded anew for each record, so experts
        // of the same tensor get equal but separate strings.
        out.append(dicts.make({
            number(e.tensor_id),
            steal(decode_utf8(directory.tensors[e.tensor_id].name)),
            number(e.layer_id),
            number(e.expert_id),
            number(e.expert_role),
            number(e.segment_id),
            number(e.prefetch_group),
            number(e.cache_policy),
        }));
    }
    return out;
}

void decode_chunks_from_descriptions(int fd, const std::string& label, const std::string& tensor_name,
                                     std::uint64_t header_length, const py::list& chunks, std::uint64_t logical_nbytes,
                                     std::uint32_t shuffle_elem_size, std::uint64_t dst_ptr, bool dst_is_gpu) {
    // Has to happen while the lock is held, as it reads Python objects. The records are plain
    // copies, so later changes to the list do not affect the decoding.
    const std::vector<chunk_record> records = read_chunk_descriptions(chunks);
    // From here on only C++ values are used, and chunks must not be touched. The lock is taken
    // again on return, and also when decode_chunks throws.
    py::gil_scoped_release release;
    decode_chunks(fd, label, tensor_name, header_length, records, logical_nbytes, shuffle_elem_size, dst_ptr,
                  dst_is_gpu);
}

}  // namespace orvatensors::binding

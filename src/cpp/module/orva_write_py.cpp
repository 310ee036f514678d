/*
 * Turns Python tensor descriptions into native jobs for the container writer and the encoder.
 * Writing serializes metadata, tensor records and the directory records that tensors carry, joins
 * them into one header, and passes it on with a job for each payload. Encoding returns
 * descriptions that name the encoded file as their source, under keys the writing side reads. In
 * both, Python values are converted or held while the interpreter lock is held, and the lock is
 * released just for the native work.
 */
#include "module/orva_write_py.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "container/directories.hpp"
#include "container/dtype.hpp"
#include "container/payload_encode.hpp"
#include "container/writer.hpp"
#include "module/descriptions_py.hpp"
#include "module/held_data.hpp"
#include "module/metadata_py.hpp"
#include "module/orva_directories_py.hpp"

namespace orvatensors::binding {
namespace {

// "compute_checksum": a checksum type for the writer to compute over the
// stored bytes it writes, 0 for none.
std::uint32_t read_computed_checksum(const description& d, const std::string& name) {
    const auto type = d.optional_or<std::uint32_t>("compute_checksum", value_of(checksum_kind::none));
    // The test relies on sha256 having the highest accepted value; a further kind needs both this
    // bound and the message changed.
    if (type > value_of(checksum_kind::sha256))
        fail("ORVA tensor " + name + " compute_checksum must be 0 (none), 1 (CRC-32) or 2 (SHA-256)");
    return type;
}

// One tensor description of write_file, converted in the order its fields
// are documented, so that the first bad field is the one reported. Its
// stored bytes are "data", held in `held` for the call, or the source
// file's range.
// Where a job's bytes come from: "data", a buffer held for the call that
// must hold exactly nbytes (the tensor's `kind` bytes), else "src_filename"
// at "src_offset".
template <class Job>
void read_job_source(const description& d, Job& job, std::vector<held_data>& held, const std::string& name,
                     std::uint64_t nbytes, const char* kind) {
    // "data" wins when both sources are given: the file keys are then not read. Without it both of
    // them are required.
    if (d.has("data")) {
        // The job keeps a pointer into the buffer, so `held` must outlive the job. The reference
        // `data` itself is good only until the next emplace_back, which may move the elements.
        const held_data& data = held.emplace_back(d.required<py::object>("data"), "ORVA tensor " + name);
        if (data.size() != nbytes)
            fail("ORVA tensor " + name + " data holds " + std::to_string(data.size()) + " bytes, not its " +
                 std::to_string(nbytes) + " " + kind + " bytes");
        job.in_memory = true;
        job.memory = data.data();
    } else {
        job.src_filename = d.required<std::string>("src_filename");
        job.src_offset = d.required<std::uint64_t>("src_offset");
    }
}

// Fills the header record and the copy job together, so that both carry the same stored size and
// the record names the checksum type the job computes.
tensor_description read_tensor_description(const description& d, payload_copy_job& job, std::vector<held_data>& held,
                                           const std::string& path) {
    tensor_description tensor;
    tensor.name = d.required<std::string>("name");
    tensor.logical_dtype = d.required<std::string>("logical_dtype");
    tensor.storage_format = d.optional_or<std::string>("storage_format", std::string(storage_raw_dense));
    tensor.shape = d.required<std::vector<std::uint64_t>>("shape");
    tensor.payload_offset = d.required<std::uint64_t>("payload_offset");
    const std::optional<std::uint64_t> given_nbytes = d.optional<std::uint64_t>("logical_nbytes");
    // The size is always derived from dtype and shape; the caller's figure is only compared with
    // it. A 4-byte dtype with shape [2, 3] gives 24, so a given 20 fails.
    tensor.logical_nbytes = tensor_logical_nbytes(tensor.logical_dtype, tensor.shape);
    if (given_nbytes && *given_nbytes != tensor.logical_nbytes)
        fail("ORVA tensor " + tensor.name + " logical_nbytes does not match dtype and shape");
    tensor.stored_nbytes = d.optional_or<std::uint64_t>("stored_nbytes", tensor.logical_nbytes);
    tensor.tensor_flags = d.optional_or<std::uint32_t>("tensor_flags", 0);
    tensor.compression_codec = d.optional_or<std::uint32_t>("compression_codec", 0);
    tensor.shuffle_elem_size = d.optional_or<std::uint32_t>("shuffle_elem_size", 0);
    tensor.checksum_type = d.optional_or<std::uint32_t>("checksum_type", 0);
    // The record has room for a checksum in any case, so the bytes are zeroed for tensors that
    // give none and for those whose checksum is computed later.
    tensor.checksum.fill(0);
    // pybind11 copies a bytes object into the string unchanged, so the size tested below is a byte
    // count.
    const std::optional<std::string> field = d.optional<std::string>("checksum");
    if (field) {
        if (field->size() != checksum_field_size) fail("ORVA tensor checksum must be exactly 32 bytes");
        std::memcpy(tensor.checksum.data(), field->data(), checksum_field_size);
    }
    // Runs before a computed type is put in, so it judges only what the caller gave; afterwards
    // the type could be set while its field is still zero.
    validate_checksum_field(static_cast<std::int32_t>(tensor.checksum_type), tensor.checksum.data(), path,
                            "tensor " + tensor.name);
    job.computed_checksum = read_computed_checksum(d, tensor.name);
    if (job.computed_checksum != 0) {
        // The presence of the keys counts, not just their values: with compute_checksum 2, a
        // "checksum" of all zeros is a conflict, and so is an explicit checksum_type of 0.
        if (field || (d.has("checksum_type") && tensor.checksum_type != job.computed_checksum))
            fail("ORVA tensor " + tensor.name + " both carries a checksum and asks for one to be computed");
        tensor.checksum_type = job.computed_checksum;
    }
    // Needs stored_nbytes settled first, since a buffer must hold the bytes as stored, which for a
    // compressed tensor differ in number from the logical ones.
    read_job_source(d, job, held, tensor.name, tensor.stored_nbytes, "stored");
    job.stored_nbytes = tensor.stored_nbytes;
    return tensor;
}

// The directory records that tensor descriptions carry, already encoded.
struct carried_records {
    // Kept apart from the counts because a key with an empty list still sets its flag: that
    // directory is then announced with a count of 0.
    bool chunks = false;
    bool segments = false;
    bool experts = false;
    std::uint64_t chunk_count = 0;
    std::uint64_t segment_count = 0;
    std::uint64_t expert_count = 0;
    std::string chunk_bytes;
    std::string segment_bytes;
    std::string expert_bytes;

    bool any() const { return chunks || segments || experts; }
};

// "chunks", "segments" and "moe_expert" of the tensor at `index`, read after
// its other keys.
void read_carried_records(const description& d, std::size_t index, const std::string& name, const std::string& path,
                          carried_records& out) {
    const bool chunks = d.has("chunks"), segments = d.has("segments"), expert = d.has("moe_expert");
    if (!chunks && !segments && !expert) return;
    // Directory records hold 32-bit tensor ids. Only tensors that carry such records are limited;
    // the others returned above. Index 4294967295 itself still passes.
    if (index > UINT32_MAX) fail("ORVA tensor " + name + " lies beyond the tensor ids that directory records name");
    const auto id = static_cast<std::uint32_t>(index);
    if (chunks) {
        out.chunks = true;
        // Iterates over a snapshot, so the list changing during a conversion cannot alter what is
        // visited. The tensor's own id is the owner, so a chunk need not name it.
        for (py::handle item : snapshot_items(d.required<py::object>("chunks"))) {
            const chunk_record chunk = read_chunk_description(description(item), id, name);
            validate_checksum_field(static_cast<std::int32_t>(chunk.checksum_type), chunk.checksum.data(), path,
                                    "tensor " + name + " chunk " + std::to_string(chunk.chunk_id));
            append_chunk_record(out.chunk_bytes, chunk);
            ++out.chunk_count;
        }
    }
    if (segments) {
        out.segments = true;
        for (py::handle item : snapshot_items(d.required<py::object>("segments"))) {
            append_segment_record(out.segment_bytes, read_segment_description(description(item), id));
            ++out.segment_count;
        }
    }
    if (expert) {
        out.experts = true;
        // A single description, not a list, so a tensor carries at most one expert record.
        const description tag(d.required<py::object>("moe_expert"));
        append_expert_record(out.expert_bytes, read_expert_description(tag, id, name));
        ++out.expert_count;
    }
}

// The caller's metadata with the counts and formats of the directories
// written, in place of any values it held for them.
py::dict announce_directories(const py::dict& metadata, const carried_records& carried) {
    // A copy, so the new keys do not show up in the caller's dictionary.
    py::dict announced = py::reinterpret_steal<py::dict>(checked(PyDict_Copy(metadata.ptr())));
    const auto announce = [&](bool present, const char* count_key, const char* format_key, std::uint64_t count) {
        if (!present) return;
        announced[count_key] = py::int_(count);
        // Set along with the count because the parse refuses a count without this format, even a
        // count of 0.
        announced[format_key] = py::str(directory_format_v1.data(), directory_format_v1.size());
    };
    announce(carried.chunks, "orva.chunk_directory.count", "orva.chunk_directory.format", carried.chunk_count);
    announce(carried.segments, "orva.segment_directory.count", "orva.segment_directory.format", carried.segment_count);
    announce(carried.experts, "orva.moe.expert_table.count", "orva.moe.expert_table.format", carried.expert_count);
    return announced;
}

encode_job read_encode_job(const description& d, std::vector<held_data>& held) {
    encode_job job;
    job.name = d.required<std::string>("name");
    job.logical_dtype = d.required<std::string>("logical_dtype");
    job.storage_format = d.optional_or<std::string>("storage_format", std::string(storage_raw_dense));
    job.shape = d.required<std::vector<std::uint64_t>>("shape");
    job.logical_nbytes = d.required<std::uint64_t>("logical_nbytes");
    (void)d.required<std::uint64_t>("stored_nbytes");  // replaced by the encoder
    // The encoder takes the bytes before encoding, so a buffer must hold the logical size here,
    // where write_file asks for the stored size.
    read_job_source(d, job, held, job.name, job.logical_nbytes, "logical");
    job.checksum_type = read_computed_checksum(d, job.name);
    // The key's presence makes the tensor chunked. Checksums are then kept for each chunk, so one
    // over the whole tensor is refused.
    if (d.has("chunk_size")) {
        if (job.checksum_type != 0)
            fail("ORVA tensor " + job.name + " is chunked: its chunks are checksummed by chunk_checksum_type");
        job.chunk_size = d.required<std::uint64_t>("chunk_size");
        job.chunk_checksum_type = d.optional_or<std::uint32_t>("chunk_checksum_type", 0);
        // Called before storage_format is replaced, so it sees the format the caller asked for.
        check_chunking(job);
        job.storage_format = storage_chunked_raw_dense;
    }
    return job;
}

// Pairs the two vectors by index, so results[i] must be the outcome of jobs[i].
py::list encoded_descriptions(const std::string& path, const std::vector<encode_job>& jobs,
                              const std::vector<encoded_tensor>& results) {
    py::list out;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const encode_job& job = jobs[i];
        const encoded_tensor& r = results[i];
        py::dict d;
        d["name"] = py::str(job.name);
        py::list shape;
        for (std::uint64_t dim : job.shape) shape.append(py::int_(dim));
        d["shape"] = shape;
        d["logical_dtype"] = py::str(job.logical_dtype);
        d["storage_format"] = py::str(job.storage_format);
        d["payload_offset"] = py::int_(r.payload_offset);
        d["logical_nbytes"] = py::int_(job.logical_nbytes);
        d["stored_nbytes"] = py::int_(r.stored_nbytes);
        d["tensor_flags"] = py::int_(r.tensor_flags);
        d["compression_codec"] = py::int_(r.compression_codec);
        d["shuffle_elem_size"] = py::int_(0);
        d["src_filename"] = py::str(path);
        // The same offset as payload_offset: the encoded file serves as the source when these
        // descriptions are passed to write_file.
        d["src_offset"] = py::int_(r.payload_offset);
        // Left out when no checksum was computed, so the reading side falls back to type 0 and a
        // zeroed field.
        if (job.checksum_type != 0) {
            d["checksum_type"] = py::int_(job.checksum_type);
            d["checksum"] = py::bytes(reinterpret_cast<const char*>(r.checksum.data()), r.checksum.size());
        }
        if (job.chunk_size != 0) {
            py::list chunks;
            // These carry no tensor id; write_file supplies it from the tensor's position in its
            // own list.
            for (const chunk_record& chunk : r.chunks) chunks.append(chunk_description(chunk));
            d["chunks"] = chunks;
        }
        out.append(d);
    }
    return out;
}

}  // namespace

void write_file_from_descriptions(const std::string& path, const py::list& tensors, const py::dict& metadata,
                                  std::uint64_t alignment, unsigned threads) {
    if (alignment == 0) fail("ORVA alignment must be non-zero");
    // A snapshot, so that the count written is the count of records.
    const py::tuple items = snapshot_items(tensors);
    std::uint64_t entry_count = py::len(metadata);
    std::string entries;
    // Serialized even though carried records may replace it below, so bad metadata is reported
    // before a bad tensor.
    write_metadata_entries(entries, metadata);

    std::string records;
    carried_records carried;
    std::vector<payload_copy_job> jobs;
    // Keeps the "data" buffers alive until the write has finished, as the jobs hold bare pointers
    // into them.
    std::vector<held_data> held;
    jobs.reserve(items.size());
    for (py::handle item : items) {
        const description d(item);
        payload_copy_job job;
        const tensor_description tensor = read_tensor_description(d, job, held, path);
        append_tensor_record(records, tensor);
        // A computed field is the last 32 bytes of its record.
        if (job.computed_checksum != 0) job.checksum_at = records.size() - checksum_field_size;
        // jobs.size() is this tensor's index only because the job is pushed afterwards; swapping
        // the two lines would shift each carried id by one.
        read_carried_records(d, jobs.size(), tensor.name, path, carried);
        jobs.push_back(std::move(job));
    }
    if (carried.any()) {
        const py::dict announced = announce_directories(metadata, carried);
        // The count has to be taken again, because announcing can add keys that the caller's
        // metadata lacked.
        entry_count = py::len(announced);
        entries.clear();
        write_metadata_entries(entries, announced);
    }

    std::string header;
    header.reserve(24 + entries.size() + records.size() + carried.chunk_bytes.size() + carried.segment_bytes.size() +
                   carried.expert_bytes.size());
    append_container_prologue(header, items.size(), entry_count);
    header.append(entries);
    // Here the header holds just the prologue and entries, so its size is where the records begin.
    // With 24 + 400 bytes so far and a first record of 150, that record's checksum moves from 150
    // - 32 = 118 to 542. Once the records are appended the shift would be wrong.
    for (payload_copy_job& job : jobs)
        if (job.computed_checksum != 0) job.checksum_at += header.size();
    header.append(records);
    // Grouped by kind, not by tensor: all chunk records, then all segment records, then all expert
    // records.
    header.append(carried.chunk_bytes).append(carried.segment_bytes).append(carried.expert_bytes);
    const std::uint64_t padding = alignment_padding(header.size(), alignment);

    // Declared last and so destroyed first: the lock is taken again before `held` and the other
    // Python objects are released, also when the write throws.
    py::gil_scoped_release release;
    write_container_file(path, header, padding, jobs, threads);
}

py::list encode_tensors_from_descriptions(const std::string& path, const py::list& tensors, std::uint32_t codec,
                                          int level, double min_ratio, unsigned threads) {
    // Comes first, so a bad codec or ratio fails before any tensor is converted or buffer held.
    check_encode_options(codec, min_ratio);
    const py::tuple items = snapshot_items(tensors);
    std::vector<encode_job> jobs;
    std::vector<held_data> held;
    jobs.reserve(items.size());
    for (py::handle item : items) jobs.push_back(read_encode_job(description(item), held));
    std::vector<encoded_tensor> results;
    {
        // Limited to this block because building the descriptions below creates Python objects and
        // needs the lock again.
        py::gil_scoped_release release;
        results = encode_file_tensors(path, jobs, codec, level, min_ratio, threads);
    }
    return encoded_descriptions(path, jobs, results);
}

}  // namespace orvatensors::binding

#include "module/orva_write_py.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "container/dtype.hpp"
#include "container/payload_encode.hpp"
#include "container/writer.hpp"
#include "module/descriptions_py.hpp"
#include "module/metadata_py.hpp"

namespace orvatensors::binding {
namespace {

// One tensor description of write_file, converted in the order its fields
// are documented, so that the first bad field is the one reported.
tensor_description read_tensor_description(const description& d, payload_copy_job& job, const std::string& path) {
    tensor_description tensor;
    tensor.name = d.required<std::string>("name");
    tensor.logical_dtype = d.required<std::string>("logical_dtype");
    tensor.storage_format = d.optional_or<std::string>("storage_format", std::string(storage_raw_dense));
    tensor.shape = d.required<std::vector<std::uint64_t>>("shape");
    tensor.payload_offset = d.required<std::uint64_t>("payload_offset");
    const std::optional<std::uint64_t> given_nbytes = d.optional<std::uint64_t>("logical_nbytes");
    tensor.logical_nbytes = tensor_logical_nbytes(tensor.logical_dtype, tensor.shape);
    if (given_nbytes && *given_nbytes != tensor.logical_nbytes)
        fail("ORVA tensor " + tensor.name + " logical_nbytes does not match dtype and shape");
    tensor.stored_nbytes = d.optional_or<std::uint64_t>("stored_nbytes", tensor.logical_nbytes);
    tensor.tensor_flags = d.optional_or<std::uint32_t>("tensor_flags", 0);
    tensor.compression_codec = d.optional_or<std::uint32_t>("compression_codec", 0);
    tensor.shuffle_elem_size = d.optional_or<std::uint32_t>("shuffle_elem_size", 0);
    tensor.checksum_type = d.optional_or<std::uint32_t>("checksum_type", 0);
    tensor.checksum.fill(0);
    if (const std::optional<std::string> field = d.optional<std::string>("checksum")) {
        if (field->size() != checksum_field_size) fail("ORVA tensor checksum must be exactly 32 bytes");
        std::memcpy(tensor.checksum.data(), field->data(), checksum_field_size);
    }
    validate_checksum_field(static_cast<std::int32_t>(tensor.checksum_type), tensor.checksum.data(), path,
                            "tensor " + tensor.name);
    job.src_filename = d.required<std::string>("src_filename");
    job.src_offset = d.required<std::uint64_t>("src_offset");
    job.stored_nbytes = tensor.stored_nbytes;
    return tensor;
}

encode_job read_encode_job(const description& d) {
    encode_job job;
    job.name = d.required<std::string>("name");
    job.logical_dtype = d.required<std::string>("logical_dtype");
    job.storage_format = d.optional_or<std::string>("storage_format", std::string(storage_raw_dense));
    job.shape = d.required<std::vector<std::uint64_t>>("shape");
    job.logical_nbytes = d.required<std::uint64_t>("logical_nbytes");
    (void)d.required<std::uint64_t>("stored_nbytes");  // replaced by the encoder
    job.src_filename = d.required<std::string>("src_filename");
    job.src_offset = d.required<std::uint64_t>("src_offset");
    return job;
}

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
        d["src_offset"] = py::int_(r.payload_offset);
        out.append(d);
    }
    return out;
}

}  // namespace

void write_file_from_descriptions(const std::string& path, const py::list& tensors, const py::dict& metadata,
                                  std::uint64_t alignment) {
    if (alignment == 0) fail("ORVA alignment must be non-zero");
    // A snapshot, so that the count written is the count of records.
    const py::tuple items = snapshot_items(tensors);
    std::string header;
    append_container_prologue(header, items.size(), py::len(metadata));
    write_metadata_entries(header, metadata);

    std::vector<payload_copy_job> jobs;
    jobs.reserve(items.size());
    for (py::handle item : items) {
        payload_copy_job job;
        append_tensor_record(header, read_tensor_description(description(item), job, path));
        jobs.push_back(std::move(job));
    }
    const std::uint64_t padding = alignment_padding(header.size(), alignment);

    py::gil_scoped_release release;
    write_container_file(path, header, padding, jobs);
}

py::list encode_tensors_from_descriptions(const std::string& path, const py::list& tensors, std::uint32_t codec,
                                          int level, double min_ratio) {
    check_encode_options(codec, min_ratio);
    const py::tuple items = snapshot_items(tensors);
    std::vector<encode_job> jobs;
    jobs.reserve(items.size());
    for (py::handle item : items) jobs.push_back(read_encode_job(description(item)));
    std::vector<encoded_tensor> results;
    {
        py::gil_scoped_release release;
        results = encode_file_tensors(path, jobs, codec, level, min_ratio);
    }
    return encoded_descriptions(path, jobs, results);
}

}  // namespace orvatensors::binding

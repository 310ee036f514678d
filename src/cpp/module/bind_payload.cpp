#include <cstdint>
#include <string>

#include <vector>

#include "container/payload_decode.hpp"
#include "container/payload_encode.hpp"
#include <pybind11/stl.h>

#include "module/registry.hpp"

namespace orvatensors::binding {
namespace {

encode_job read_encode_job(const py::handle& item) {
    const py::dict description = require_dict(item);
    encode_job job;
    job.name = py::object(description["name"]).cast<std::string>();
    job.logical_dtype = py::object(description["logical_dtype"]).cast<std::string>();
    job.storage_format =
        description.contains("storage_format") ? description["storage_format"].cast<std::string>() : "raw_dense";
    job.shape = py::object(description["shape"]).cast<std::vector<std::uint64_t>>();
    job.logical_nbytes = py::object(description["logical_nbytes"]).cast<std::uint64_t>();
    (void)py::object(description["stored_nbytes"]).cast<std::uint64_t>();  // replaced by the encoder
    job.src_filename = py::object(description["src_filename"]).cast<std::string>();
    job.src_offset = py::object(description["src_offset"]).cast<std::uint64_t>();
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

void add_payload_entries(entry_table& table) {
    table.add(function_slot::encode_file_tensors, [](py::module_& m) {
        m.def("encode_file_tensors", [](const std::string& path, const py::list& tensors, std::uint32_t codec,
                                        int level, double min_ratio) {
            check_encode_options(codec, min_ratio);
            std::vector<encode_job> jobs;
            jobs.reserve(tensors.size());
            for (const py::handle item : tensors) jobs.push_back(read_encode_job(item));
            std::vector<encoded_tensor> results;
            {
                py::gil_scoped_release release;
                results = encode_file_tensors(path, jobs, codec, level, min_ratio);
            }
            return encoded_descriptions(path, jobs, results);
        });
    });
    table.add(function_slot::decode_payload_fd, [](py::module_& m) {
        m.def("decode_payload_fd",
              [](int fd, const std::string& label, const std::string& tensor_name, std::uint64_t payload_offset,
                 std::uint64_t stored_nbytes, std::uint64_t logical_nbytes, std::uint32_t tensor_flags,
                 std::uint32_t compression_codec, std::uint32_t shuffle_elem_size, std::uint32_t checksum_type,
                 const py::bytes& checksum, std::uint64_t dst_ptr, bool dst_is_gpu) {
                  std::string field = checksum;
                  require_tensor_checksum_size(field.size());
                  stored_payload payload{payload_offset, stored_nbytes, logical_nbytes, tensor_flags,
                                         compression_codec, shuffle_elem_size, checksum_type,
                                         reinterpret_cast<const std::uint8_t*>(field.data())};
                  py::gil_scoped_release release;
                  decode_payload_fd(fd, label, tensor_name, payload, dst_ptr, dst_is_gpu);
              });
    });
}

}  // namespace orvatensors::binding

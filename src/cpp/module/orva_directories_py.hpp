#pragma once
// Chunk, segment and expert records between the container directories and
// Python: the dicts callers describe them with (decode_chunks_fd, write_file,
// encode_file_tensors) and the values the parse returns.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/directories.hpp"
#include "container/tensor_directory.hpp"
#include "module/descriptions_py.hpp"

namespace orvatensors::binding {

namespace py = pybind11;

// One chunk description, its keys read in the documented order. Without an
// owner "tensor_id" is required; with one it may be left out, and when given
// must name the owner.
chunk_record read_chunk_description(const description& d, std::optional<std::uint32_t> owner,
                                    const std::string& owner_name);

// The chunk list of decode_chunks_fd, read from a snapshot of the list.
std::vector<chunk_record> read_chunk_descriptions(py::handle chunks);

// A segment carried by the tensor at `carrier`: "segment_id" is required,
// "first_tensor_id" defaults to the carrier, "tensor_count" to 1, the rest
// to 0.
segment_record read_segment_description(const description& d, std::uint32_t carrier);

// The expert record of the tensor at `owner`: "layer_id" and "expert_id"
// required, "segment_id" defaults to none, the rest to 0.
expert_record read_expert_description(const description& d, std::uint32_t owner, const std::string& owner_name);

// A chunk as the encoder describes it (no tensor id).
py::dict chunk_description(const chunk_record& chunk);

// The parse result's values.
PyObject* chunk_tuple(const chunk_record& chunk);
py::list segment_dicts(const std::vector<segment_record>& segments);
py::list expert_dicts(const std::vector<expert_record>& experts, const tensor_directory& directory);

// decode_chunks_fd: the chunk dicts are read with the interpreter lock held,
// the decode runs without it.
void decode_chunks_from_descriptions(int fd, const std::string& label, const std::string& tensor_name,
                                     std::uint64_t header_length, const py::list& chunks, std::uint64_t logical_nbytes,
                                     std::uint32_t shuffle_elem_size, std::uint64_t dst_ptr, bool dst_is_gpu);

}  // namespace orvatensors::binding

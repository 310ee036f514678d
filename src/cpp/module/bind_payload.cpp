#include <cstdint>
#include <cstring>
#include <string>

#include "container/payload_decode.hpp"
#include "module/orva_directories_py.hpp"
#include "module/orva_write_py.hpp"
#include "module/registry.hpp"

namespace orvatensors::binding {

void add_payload_entries(entry_table& table) {
    table.add(function_slot::encode_file_tensors,
              [](py::module_& m) { m.def("encode_file_tensors", &encode_tensors_from_descriptions); });
    table.add(function_slot::decode_payload_fd, [](py::module_& m) {
        m.def("decode_payload_fd",
              [](int fd, const std::string& label, const std::string& tensor_name, std::uint64_t payload_offset,
                 std::uint64_t stored_nbytes, std::uint64_t logical_nbytes, std::uint32_t tensor_flags,
                 std::uint32_t compression_codec, std::uint32_t shuffle_elem_size, std::uint32_t checksum_type,
                 const py::bytes& checksum, std::uint64_t dst_ptr, bool dst_is_gpu) {
                  const std::string_view field = checksum;
                  require_tensor_checksum_size(field.size());
                  stored_payload payload{payload_offset,    stored_nbytes,     logical_nbytes, tensor_flags,
                                         compression_codec, shuffle_elem_size, checksum_type,  {}};
                  std::memcpy(payload.checksum.data(), field.data(), field.size());
                  py::gil_scoped_release release;
                  decode_payload_fd(fd, label, tensor_name, payload, dst_ptr, dst_is_gpu);
              });
    });
    table.add(function_slot::decode_chunks_fd,
              [](py::module_& m) { m.def("decode_chunks_fd", &decode_chunks_from_descriptions); });
}

}  // namespace orvatensors::binding

#include <cstdint>
#include <cstring>
#include <string>

#include "container/byte_source.hpp"
#include "kv/kv_entry.hpp"
#include "kv/kv_file.hpp"
#include "module/kv_py.hpp"
#include "module/registry.hpp"

namespace orvatensors::binding {

void add_kv_entries(entry_table& table) {
    table.add(function_slot::parse_kv_fd, [](py::module_& m) {
        m.def("parse_kv_fd", [](int fd, const std::string& label, std::uint64_t file_size) {
            byte_source src(fd, file_size, label, std::string(kv_context));
            return parse_kv_container(src);
        });
    });
    table.add(function_slot::write_kv_file,
              [](py::module_& m) { m.def("write_kv_file", &write_kv_file_from_descriptions); });
    table.add(function_slot::decode_kv_entry_fd, [](py::module_& m) {
        m.def("decode_kv_entry_fd",
              [](int fd, const std::string& label, const std::string& entry_name, std::uint64_t payload_offset,
                 std::uint64_t stored_nbytes, std::uint64_t logical_nbytes, std::uint32_t flags, std::uint32_t codec,
                 std::uint32_t shuffle_elem_size, std::uint32_t checksum_type, const py::bytes& checksum,
                 std::uint64_t dst_ptr, bool dst_is_gpu) {
                  const std::string_view field = checksum;
                  require_kv_checksum_size(field.size());
                  stored_payload payload{payload_offset, stored_nbytes,     logical_nbytes, flags,
                                         codec,          shuffle_elem_size, checksum_type,  {}};
                  std::memcpy(payload.checksum.data(), field.data(), field.size());
                  py::gil_scoped_release release;
                  decode_kv_entry_fd(fd, label, entry_name, payload, dst_ptr, dst_is_gpu);
              });
    });
}

}  // namespace orvatensors::binding

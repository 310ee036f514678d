#include <cstdint>
#include <string>

#include "integrity/checksum.hpp"
#include "module/registry.hpp"

namespace orvatensors::binding {

void add_integrity_entries(entry_table& table) {
    table.add(function_slot::payload_crc32_fd, [](py::module_& m) {
        m.def("payload_crc32_fd",
              [](int fd, const std::string& label, std::uint64_t header_length, std::uint64_t file_size) {
                  return payload_crc32_fd(fd, label, header_length, file_size);
              });
    });
    table.add(function_slot::payload_sha256_fd, [](py::module_& m) {
        m.def("payload_sha256_fd",
              [](int fd, const std::string& label, std::uint64_t header_length, std::uint64_t file_size) {
                  sha256_digest digest;
                  {
                      py::gil_scoped_release release;
                      digest = payload_sha256_fd(fd, label, header_length, file_size);
                  }
                  return py::bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
              });
    });
}

}  // namespace orvatensors::binding

/*
 * Registers the parser, writer and entry decoder for DIDIRE files, each a thin layer over the
 * functions that do the work.
 */
#include <cstdint>
#include <string>

#include "container/byte_source.hpp"
#include "kv/kv_entry.hpp"
#include "kv/kv_file.hpp"
#include "module/kv_py.hpp"
#include "module/payload_decoder_py.hpp"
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
        // The size check and the decoder are template arguments, so this entry shares its argument
        // handling with decode_payload_fd and differs only in these two functions.
        m.def("decode_kv_entry_fd", stored_payload_entry<require_kv_checksum_size, decode_kv_entry_fd>());
    });
}

}  // namespace orvatensors::binding

/*
 * Registers the container parsers and writers. The two parse entries differ only in the byte
 * source they build, over a descriptor or over a memory range, and share parse_container from
 * there on. Each table.add stores a slot and a small function; the m.def inside runs later, when
 * the table is registered in slot order.
 */
#include <cstdint>
#include <string>

#include "container/byte_source.hpp"
#include "container/tensor_directory.hpp"
#include "module/orva_overlay_py.hpp"
#include "module/orva_parse_py.hpp"
#include "module/orva_write_py.hpp"
#include "module/registry.hpp"

namespace orvatensors::binding {

void add_container_entries(entry_table& table) {
    table.add(function_slot::parse_metadata_fd, [](py::module_& m) {
        m.def("parse_metadata_fd", [](int fd, const std::string& label, std::uint64_t file_size) {
            byte_source src(fd, file_size, label, std::string(orva_metadata_context));
            return parse_container(src);
        });
    });
    table.add(function_slot::parse_metadata_buffer, [](py::module_& m) {
        // The address is a plain integer that holds no reference to its owner, so the caller must
        // keep the range readable until the parse returns.
        m.def("parse_metadata_buffer", [](std::uint64_t address, std::uint64_t length, const std::string& label) {
            byte_source src(reinterpret_cast<const void*>(address), length, label, std::string(orva_metadata_context));
            return parse_container(src);
        });
    });
    table.add(function_slot::write_file, [](py::module_& m) {
        // A call may leave out the fifth argument, which is then 1; pos_only keeps the placeholder
        // names from being used as keywords.
        m.def("write_file", &write_file_from_descriptions, py::arg("arg0"), py::arg("arg1"), py::arg("arg2"),
              py::arg("arg3"), py::arg("arg4") = 1u, py::pos_only());
    });
    table.add(function_slot::append_footer_overlay_file,
              [](py::module_& m) { m.def("append_footer_overlay_file", &append_footer_overlay_file); });
}

}  // namespace orvatensors::binding

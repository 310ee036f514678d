/*
 * Exposes the device buffer, the file handle and the two readers as Python classes. With either
 * reader, Python submits a read into a buffer and later calls wait_read with a thread id. The
 * readers' submit and wait calls go through with_gil_switch, while constructors and buffer methods
 * are bound directly. One reader takes a raw descriptor, the other a gds_file_handle.
 */
#include <cstdint>
#include <string>

#include "io/device_buffer.hpp"
#include "io/file_handle.hpp"
#include "io/gds_file_reader.hpp"
#include "io/nogds_file_reader.hpp"
#include "module/registry.hpp"

namespace orvatensors::binding {

void add_io_entries(entry_table& table) {
    table.add(class_slot::gds_device_buffer, [](py::module_& m) {
        // The readers below take this class as an argument. pybind11 looks argument types up when
        // a method is called, so the classes may be registered in another order as long as all are
        // in place before use.
        py::class_<gds_device_buffer>(m, "gds_device_buffer")
            .def(py::init<std::uint64_t, std::uint64_t, bool>())
            .def("cufile_register", &gds_device_buffer::cufile_register)
            .def("cufile_deregister", &gds_device_buffer::cufile_deregister)
            .def("memmove", &gds_device_buffer::memmove)
            .def("get_base_address", &gds_device_buffer::get_base_address)
            .def("get_length", &gds_device_buffer::get_length);
    });
    table.add(class_slot::nogds_file_reader, [](py::module_& m) {
        py::class_<nogds_file_reader>(m, "nogds_file_reader")
            .def(py::init<bool, std::uint64_t, std::int32_t, bool, std::int32_t>())
            .def("submit_read",
                 [](nogds_file_reader& reader, std::int32_t fd, const gds_device_buffer& dst, std::int64_t file_offset,
                    std::int64_t length, std::uint64_t ptr_off) {
                     // The inner lambda captures by reference, so it must be run before this call
                     // returns and must not be stored for later.
                     return with_gil_switch([&] { return reader.submit_read(fd, dst, file_offset, length, ptr_off); });
                 })
            .def("wait_read", [](nogds_file_reader& reader, std::int32_t thread_id) {
                return with_gil_switch([&] { return reader.wait_read(thread_id); });
            });
    });
    table.add(class_slot::gds_file_handle, [](py::module_& m) {
        // Only the constructor is bound: to Python the handle is an opaque object to pass to
        // gds_file_reader.submit_read.
        py::class_<gds_file_handle>(m, "gds_file_handle").def(py::init<const std::string&, bool, bool>());
    });
    table.add(class_slot::gds_file_reader, [](py::module_& m) {
        py::class_<gds_file_reader>(m, "gds_file_reader")
            .def(py::init<std::int32_t, bool, std::int32_t>())
            .def("submit_read",
                 [](gds_file_reader& reader, const gds_file_handle& fh, const gds_device_buffer& dst,
                    std::uint64_t file_offset, std::uint64_t length, std::uint64_t ptr_off, std::uint64_t file_size) {
                     // No keep-alive policy is declared for this method, so pybind11 does not tie
                     // the lifetime of the handle or the buffer to the reader; that is left to the
                     // Python caller.
                     return with_gil_switch(
                         [&] { return reader.submit_read(fh, dst, file_offset, length, ptr_off, file_size); });
                 })
            .def("wait_read", [](gds_file_reader& reader, std::int32_t thread_id) {
                return with_gil_switch([&] { return reader.wait_read(thread_id); });
            });
    });
}

}  // namespace orvatensors::binding

/*
 * Exposes the device, GDS and memory helpers to Python, nearly all as direct function pointers
 * whose conversions pybind11 derives from their signatures. The exception is read_buffer, which is
 * written here because it must build a Python object from raw memory. Addresses cross the boundary
 * as plain integers, so no Python object owns the memory behind them.
 */
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "gpu/device_utils.hpp"
#include "gpu/loader.hpp"
#include "module/registry.hpp"

namespace orvatensors::binding {

namespace {

// Copies the range into a new bytes object, so the result stays valid after the source memory is
// freed. The copy runs with the interpreter lock held.
py::bytes read_buffer(std::uint64_t address, std::uint64_t length) {
    // Trusted like any address, except the one that is certainly no memory.
    if (address == 0 && length != 0)
        throw std::runtime_error("read_buffer: address 0 holds no memory (length " + std::to_string(length) + ")");
    // The size parameter below is signed. On a 64-bit platform a length of 2^63 would become
    // negative in the cast, so it is refused here with the same message as a failed allocation.
    if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
        throw std::runtime_error("Could not allocate bytes object!");
    // A null source asks for an object with uninitialised contents, which may be filled in place
    // only while no other code has seen it.
    PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (object == nullptr) {
        // The failed call left a Python error pending; it is cleared so that the C++ exception
        // below is the only one reported.
        PyErr_Clear();
        throw std::runtime_error("Could not allocate bytes object!");
    }
    // An empty read may come with address 0, and memcpy must not be given a null source even for
    // zero bytes.
    if (length != 0)
        std::memcpy(PyBytes_AS_STRING(object), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)),
                    length);
    // The object is already a new reference, so it is stolen; borrowing would add a second count
    // and leak it.
    return py::reinterpret_steal<py::bytes>(object);
}

}  // namespace

void add_gpu_entries(entry_table& table) {
    table.add(function_slot::is_cuda_found, [](py::module_& m) { m.def("is_cuda_found", &is_cuda_found); });
    table.add(function_slot::is_hip_found, [](py::module_& m) { m.def("is_hip_found", &is_hip_found); });
    table.add(function_slot::is_cufile_found, [](py::module_& m) { m.def("is_cufile_found", &is_cufile_found); });
    table.add(function_slot::cufile_version, [](py::module_& m) { m.def("cufile_version", &cufile_version); });
    table.add(function_slot::get_alignment_size,
              [](py::module_& m) { m.def("get_alignment_size", &get_alignment_size); });
    table.add(function_slot::is_gds_supported, [](py::module_& m) { m.def("is_gds_supported", &is_gds_supported); });
    table.add(function_slot::init_gds, [](py::module_& m) { m.def("init_gds", &init_gds); });
    table.add(function_slot::close_gds, [](py::module_& m) { m.def("close_gds", &close_gds); });
    table.add(function_slot::get_device_pci_bus,
              [](py::module_& m) { m.def("get_device_pci_bus", &get_device_pci_bus); });
    table.add(function_slot::set_numa_node, [](py::module_& m) { m.def("set_numa_node", &set_numa_node); });
    table.add(function_slot::read_buffer, [](py::module_& m) { m.def("read_buffer", &read_buffer); });
    table.add(function_slot::cpu_malloc, [](py::module_& m) { m.def("cpu_malloc", &cpu_malloc); });
    table.add(function_slot::cpu_free, [](py::module_& m) { m.def("cpu_free", &cpu_free); });
    table.add(function_slot::gpu_malloc, [](py::module_& m) { m.def("gpu_malloc", &gpu_malloc); });
    table.add(function_slot::gpu_free, [](py::module_& m) { m.def("gpu_free", &gpu_free); });
    table.add(function_slot::load_library_functions, [](py::module_& m) {
        // Naming the argument lets Python pass it by keyword or leave it out.
        m.def("load_library_functions", &load_library_functions, py::arg("cudart_lib_name") = "");
    });
    table.add(function_slot::memcpy_h2d_async, [](py::module_& m) { m.def("memcpy_h2d_async", &memcpy_h2d_async); });
}

}  // namespace orvatensors::binding

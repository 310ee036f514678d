/*
 * Binds the debug log, metrics and lock-release settings, along with the class that carries the
 * metrics.
 */
#include "module/registry.hpp"

namespace orvatensors::binding {

void add_settings_entries(entry_table& table) {
    table.add(function_slot::set_debug_log, [](py::module_& m) { m.def("set_debug_log", &set_debug_log); });
    table.add(function_slot::get_cpp_metrics, [](py::module_& m) { m.def("get_cpp_metrics", &get_cpp_metrics); });
    table.add(function_slot::set_gil_release, [](py::module_& m) { m.def("set_gil_release", &set_gil_release); });
    table.add(function_slot::get_gil_release, [](py::module_& m) { m.def("get_gil_release", &get_gil_release); });
    // Function slots are registered before class slots, so get_cpp_metrics is defined before this
    // class exists in Python; that works because its return type is looked up only when it is
    // called.
    table.add(class_slot::cpp_metrics, [](py::module_& m) {
        py::class_<cpp_metrics>(m, "cpp_metrics")
            .def(py::init<>())
            .def_readwrite("bounce_buffer_bytes", &cpp_metrics::bounce_buffer_bytes);
    });
}

}  // namespace orvatensors::binding

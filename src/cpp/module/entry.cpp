#include <algorithm>
#include <stdexcept>

#include "module/registry.hpp"

namespace orvatensors::binding {

void entry_table::register_all(py::module_& m) {
    for (auto* list : {&functions_, &classes_}) {
        std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < list->size(); ++i)
            if ((*list)[i - 1].first == (*list)[i].first) throw std::logic_error("module entry registered twice");
    }
    for (auto& [slot, add] : functions_) add(m);
    for (auto& [slot, add] : classes_) add(m);
}

}  // namespace orvatensors::binding

// The binding library's entry checks the interpreter version first and keeps
// the finished module, so the body runs once per process.
PYBIND11_MODULE(cpp, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace orvatensors::binding;
    orvatensors::read_gil_release_from_environment();
    entry_table table;
    add_settings_entries(table);
    add_integrity_entries(table);
    add_payload_entries(table);
    add_gpu_entries(table);
    add_container_entries(table);
    add_io_entries(table);
    add_signing_entries(table);
    table.register_all(m);
}

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/failure.hpp"
#include "module/registry.hpp"

namespace orvatensors::binding {
namespace {

// Raises `type` with the message's every byte: NUL bytes stay, bytes that are
// not UTF-8 are shown escaped, so no failure turns into a decoding error.
void raise_with_text(PyObject* type, std::string_view text) {
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (message == nullptr) return;  // the decoding error stays pending
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

// Native failures as the exceptions the entries document, their text intact.
// The binding library's own exceptions go on to its translator.
void translate_failure(std::exception_ptr pending) {
    try {
        std::rethrow_exception(std::move(pending));
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::overflow_error&) {
        throw;
    } catch (const std::range_error&) {
        throw;
    } catch (const failure& e) {
        raise_with_text(PyExc_RuntimeError, e.text());
    } catch (const std::out_of_range& e) {
        raise_with_text(PyExc_IndexError, e.what());
    } catch (const std::invalid_argument& e) {
        raise_with_text(PyExc_ValueError, e.what());
    } catch (const std::runtime_error& e) {
        raise_with_text(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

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
    py::register_local_exception_translator(translate_failure);
    entry_table table;
    add_settings_entries(table);
    add_integrity_entries(table);
    add_payload_entries(table);
    add_gpu_entries(table);
    add_container_entries(table);
    add_io_entries(table);
    add_signing_entries(table);
    add_kv_entries(table);
    table.register_all(m);
}

#pragma once
// Building Python objects with the interpreter's own API where the binding
// library's per-object overhead would dominate (large parse results).
#include <pybind11/pybind11.h>

#include <string_view>

namespace orvatensors::binding {

namespace py = pybind11;

// A new reference, or throws the pending Python error.
inline PyObject* checked(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return object;
}

inline py::object steal(PyObject* object) { return py::reinterpret_steal<py::object>(checked(object)); }

inline PyObject* decode_utf8(std::string_view bytes) {
    return checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
}

inline PyObject* u64_object(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

inline PyObject* bytes_object(const void* data, std::size_t size) {
    return checked(PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

// Holds the cyclic garbage collector off while a large result is built: its
// passes over containers that only grow would cost more than building them.
// Nothing built meanwhile can form a cycle.
class collector_pause {
public:
    collector_pause() : was_enabled_(PyGC_Disable()) {}
    ~collector_pause() {
        if (was_enabled_ == 1) PyGC_Enable();
    }
    collector_pause(const collector_pause&) = delete;
    collector_pause& operator=(const collector_pause&) = delete;

private:
    int was_enabled_;
};

}  // namespace orvatensors::binding

#pragma once
// Description lists as callers hand them to the writers and decoders
// (tensors, chunks, key/value entries): read while the interpreter lock is
// held, from a snapshot of the caller's iterable, each item a dict whose
// fields convert one by one as they are asked for.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "module/py_objects.hpp"

namespace orvatensors::binding {

// The items of any iterable, taken once: Python code that runs while the items
// are converted (a dict subclass, an __index__) cannot change what is read.
inline py::tuple snapshot_items(py::handle iterable) {
    return py::reinterpret_steal<py::tuple>(checked(PySequence_Tuple(iterable.ptr())));
}

// One description item. The library's own dict conversion would accept a
// list of pairs; items must be dicts, and anything else fails with the
// library's cast error naming the Python type.
class description {
public:
    explicit description(py::handle item) {
        if (!PyDict_Check(item.ptr()))
            throw py::cast_error("Unable to cast Python instance of type " +
                                 py::str(py::type::handle_of(item)).cast<std::string>() + " to C++ type 'dict'");
        dict_ = py::reinterpret_borrow<py::dict>(item);
    }

    bool has(const char* key) const { return dict_.contains(key); }

    // A missing key raises the dict's KeyError; a value of another type the
    // library's cast error.
    template <class T>
    T required(const char* key) const {
        return py::cast<T>(py::object(dict_[key]));
    }

    template <class T>
    std::optional<T> optional(const char* key) const {
        if (!has(key)) return std::nullopt;
        return required<T>(key);
    }

    template <class T>
    T optional_or(const char* key, T fallback) const {
        if (!has(key)) return fallback;
        return required<T>(key);
    }

private:
    py::dict dict_;
};

}  // namespace orvatensors::binding

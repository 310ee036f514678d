#pragma once
// The "data" of a description: the bytes of any object that exports a
// C-contiguous buffer, held readable for the whole call. While the view is
// held the exporter cannot resize or free them (a bytearray refuses to
// grow, NumPy to resize), so the writers may read them with the interpreter
// lock released. Lives and dies with the lock held.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

#include "common/failure.hpp"

namespace orvatensors::binding {

namespace py = pybind11;

class held_data {
public:
    // `owner` ("ORVA tensor <name>", "DIDIRE entry <name>") begins the
    // message for a buffer whose bytes do not lie back to back in C order.
    held_data(py::handle object, const std::string& owner) {
        if (!PyObject_CheckBuffer(object.ptr()))
            throw py::cast_error("Unable to cast Python instance of type " +
                                 py::str(py::type::handle_of(object)).cast<std::string>() + " to C++ type 'bytes'");
        // The fullest layout any exporter can describe, and no element format
        // (NumPy has none for bfloat16 and the 8-bit floats): contiguity is
        // checked here, so every exporter's strided view gets one message.
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_INDIRECT) != 0) throw py::error_already_set();
        held_ = true;
        if (PyBuffer_IsContiguous(&view_, 'C') == 0) {
            release();
            fail(owner + " data must be a C-contiguous buffer");
        }
    }
    held_data(held_data&& other) noexcept : view_(other.view_), held_(std::exchange(other.held_, false)) {}
    held_data& operator=(held_data&&) = delete;
    held_data(const held_data&) = delete;
    held_data& operator=(const held_data&) = delete;
    ~held_data() { release(); }

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
    std::uint64_t size() const { return static_cast<std::uint64_t>(view_.len); }

private:
    void release() noexcept {
        if (std::exchange(held_, false)) PyBuffer_Release(&view_);
    }

    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace orvatensors::binding

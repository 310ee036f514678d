#pragma once
// The ORVA container parse as the bindings return it.
#include <pybind11/pybind11.h>

#include "container/byte_source.hpp"

namespace orvatensors::binding {

namespace py = pybind11;

// Reads and checks everything of the container before its payload and
// returns the result dictionary of parse_metadata_fd / parse_metadata_buffer.
py::dict parse_container(byte_source& src);

}  // namespace orvatensors::binding

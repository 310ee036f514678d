#pragma once
// The ORVA container parse as the bindings return it.
#include <pybind11/pybind11.h>

#include "container/byte_source.hpp"
#include "module/orva_overlay_py.hpp"

namespace orvatensors::binding {

namespace py = pybind11;

// Reads and checks everything of the container before its payload and
// returns the result dictionary of parse_metadata_fd / parse_metadata_buffer.
// A footer overlay found at the end of the source is checked and merged.
py::dict parse_container(byte_source& src);

// The same with `overlay` merged in place of any the source holds; the
// source's size is already the base container's.
py::dict parse_container_with_overlay(byte_source& src, const footer_overlay_state& overlay);

}  // namespace orvatensors::binding

#pragma once
// DIDIRE files as the bindings see them: the parse result dictionary and the
// writer's entry descriptions.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "container/byte_source.hpp"

namespace orvatensors::binding {

namespace py = pybind11;

// Reads and checks everything before the payload and returns the result
// dictionary of parse_kv_fd.
py::dict parse_kv_container(byte_source& src);

// Reads the entries and metadata while the interpreter lock is held, checks
// them as the reader would, and writes the file with the lock released.
void write_kv_file_from_descriptions(const std::string& path, const py::iterable& entries, const py::dict& metadata,
                                     std::uint64_t alignment);

}  // namespace orvatensors::binding

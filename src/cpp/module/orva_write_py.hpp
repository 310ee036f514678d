#pragma once
// write_file and encode_file_tensors as the bindings call them: the caller's
// descriptions are read while the interpreter lock is held, the files are
// written with it released, on `threads` workers (the file is the same
// whatever the count).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace orvatensors::binding {

namespace py = pybind11;

void write_file_from_descriptions(const std::string& path, const py::list& tensors, const py::dict& metadata,
                                  std::uint64_t alignment, unsigned threads = 1);

py::list encode_tensors_from_descriptions(const std::string& path, const py::list& tensors, std::uint32_t codec,
                                          int level, double min_ratio, unsigned threads = 1);

}  // namespace orvatensors::binding

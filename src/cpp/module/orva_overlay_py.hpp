#pragma once
// Footer overlays as the parse and the appender see them: the trailer and
// body checked natively, the body's entries decoded into a dictionary and
// merged into the container's metadata.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "container/byte_source.hpp"
#include "container/footer_overlay.hpp"

namespace orvatensors::binding {

namespace py = pybind11;

struct footer_overlay_state {
    bool present = false;
    footer_trailer trailer;
    py::dict metadata;
};

// The newest overlay of the source (the whole file), or an absent state.
footer_overlay_state read_footer_overlay(byte_source& src);

// Overlay entries replace base values in place or join at the end; a
// structural key fails.
void merge_footer_overlay(py::dict& base, const py::dict& overlay);

// The "footer_overlay" entry of the parse result.
py::dict overlay_dict(const footer_overlay_state& overlay);

// append_footer_overlay_file: the file and the new overlay are checked with
// the parse's own rules before a byte is written.
void append_footer_overlay_file(const std::string& path, const py::dict& overlay, std::uint64_t generation);

}  // namespace orvatensors::binding

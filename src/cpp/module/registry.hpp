#pragma once
// The registration tables of the module. Each subsystem's binding file adds
// its entries under their fixed table position; the module entry then
// registers functions and classes in table order, whatever order the
// subsystems were added in.
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module/settings.hpp"

namespace orvatensors::binding {

namespace py = pybind11;

enum class function_slot : int {
    is_cuda_found = 1,
    is_hip_found,
    is_cufile_found,
    cufile_version,
    set_debug_log,
    get_alignment_size,
    is_gds_supported,
    init_gds,
    close_gds,
    get_device_pci_bus,
    set_numa_node,
    read_buffer,
    parse_metadata_fd,
    parse_metadata_buffer,
    parse_kv_fd,
    encode_file_tensors,
    write_file,
    write_kv_file,
    append_footer_overlay_file,
    payload_crc32_fd,
    payload_sha256_fd,
    verify_x509_signature,
    verify_x509_signature_fd,
    decode_payload_fd,
    decode_kv_entry_fd,
    decode_chunks_fd,
    cpu_malloc,
    cpu_free,
    gpu_malloc,
    gpu_free,
    load_library_functions,
    memcpy_h2d_async,
    get_cpp_metrics,
    set_gil_release,
    get_gil_release,
    read_storage_fd,
    read_checked_payload_fd,
    verify_payload_fd,
    pages_in_cache_fd,
    verify_payload_buffer,
};

enum class class_slot : int {
    gds_device_buffer = 1,
    nogds_file_reader,
    gds_file_handle,
    gds_file_reader,
    cpp_metrics,
    sha256_stream,
};

using registrar = std::function<void(py::module_&)>;

class entry_table {
public:
    void add(function_slot slot, registrar r) { functions_.emplace_back(static_cast<int>(slot), std::move(r)); }
    void add(class_slot slot, registrar r) { classes_.emplace_back(static_cast<int>(slot), std::move(r)); }
    void register_all(py::module_& m);

private:
    std::vector<std::pair<int, registrar>> functions_;
    std::vector<std::pair<int, registrar>> classes_;
};

// Runs `work` without the interpreter lock while the GIL-release switch is on.
template <class Work>
decltype(auto) with_gil_switch(Work&& work) {
    std::optional<py::gil_scoped_release> release;
    if (gil_release) release.emplace();
    return std::forward<Work>(work)();
}

// One per subsystem; each lives in its module/bind_*.cpp.
void add_settings_entries(entry_table& table);
void add_integrity_entries(entry_table& table);
void add_payload_entries(entry_table& table);
void add_gpu_entries(entry_table& table);
void add_container_entries(entry_table& table);
void add_io_entries(entry_table& table);
void add_signing_entries(entry_table& table);
void add_kv_entries(entry_table& table);

}  // namespace orvatensors::binding

/*
 * Supplies host versions of the GPU runtime, storage driver and NUMA calls, and defines the two
 * function tables that callers go through. cpu_funcs points at these functions from the start,
 * while gpu_funcs begins empty and receives them from the loader when a library is missing. The
 * functions share no state, and failure is possible only where they allocate.
 */
#include <cstdlib>
#include <cstring>

#include "gpu/ext_funcs.hpp"

namespace orvatensors {

namespace host_fallback {

gds_status driver_open() { return {0, 0}; }
gds_status driver_close() { return {0, 0}; }
gds_status driver_set_max_direct_io_size(std::size_t) { return {0, 0}; }
gds_status driver_set_max_pinned_mem_size(std::size_t) { return {0, 0}; }
gds_status buf_register(const void*, std::size_t, int) { return {0, 0}; }
gds_status buf_deregister(const void*) { return {0, 0}; }

gds_status handle_register(gds_handle* handle, gds_file_descriptor*) {
    // A distinct dummy handle per registration, so that deregistration has
    // something to release.
    void* block = std::malloc(8);
    // On failure *handle is left unwritten, so the caller must test the status before using it.
    if (block == nullptr) return {handle_register_failed, 0};
    *handle = block;
    return {0, 0};
}

// Releases the block made by handle_register; a null handle is ignored.
void handle_deregister(gds_handle handle) { std::free(handle); }

// The direction is ignored because both addresses are host memory. With a count of 0 the pointers
// are not touched and may be null.
gpu_status memcpy(void* dst, const void* src, std::size_t count, memcpy_kind) {
    // memmove: a caller's temporary range may overlap its source.
    if (count != 0) std::memmove(dst, src, count);
    return 0;
}

// The copy is complete on return, so the stream has no role.
gpu_status memcpy_async(void* dst, const void* src, std::size_t count, memcpy_kind kind, void*) {
    return memcpy(dst, src, count, kind);
}

// Nothing can be pending, since even the asynchronous copy above finishes before it returns.
gpu_status device_synchronize() { return 0; }

// The flags are ignored. The block must be released through free_host, which matches
// posix_memalign.
gpu_status host_alloc(void** ptr, std::size_t size, unsigned int) {
    if (posix_memalign(ptr, host_alloc_alignment, size) != 0) return host_alloc_failed;
    return 0;
}

gpu_status free_host(void* ptr) {
    std::free(ptr);
    return 0;
}

// Succeeds with an empty text; a length of 0 writes nothing.
gpu_status device_get_pci_bus_id(char* text, int length, int) {
    if (length > 0) text[0] = '\0';
    return 0;
}

int numa_run_on_node(int) { return 0; }
gpu_status set_device(int) { return 0; }

}  // namespace host_fallback

// Constant-initialised, so both tables are ready before any code runs.
constinit ext_funcs gpu_funcs{};
// Designated initialisers must follow the declaration order of ext_funcs. The null slots have no
// host version, so users of this table must test them before a call.
constinit ext_funcs cpu_funcs{
    .driver_open = &host_fallback::driver_open,
    .driver_close = &host_fallback::driver_close,
    .driver_set_max_direct_io_size = &host_fallback::driver_set_max_direct_io_size,
    .driver_set_max_pinned_mem_size = &host_fallback::driver_set_max_pinned_mem_size,
    .buf_register = &host_fallback::buf_register,
    .buf_deregister = &host_fallback::buf_deregister,
    .handle_register = &host_fallback::handle_register,
    .handle_deregister = &host_fallback::handle_deregister,
    .read = nullptr,
    .memcpy = &host_fallback::memcpy,
    .memcpy_async = &host_fallback::memcpy_async,
    .device_synchronize = &host_fallback::device_synchronize,
    .host_alloc = &host_fallback::host_alloc,
    .free_host = &host_fallback::free_host,
    .device_get_pci_bus_id = &host_fallback::device_get_pci_bus_id,
    .malloc = nullptr,
    .free = nullptr,
    .numa_run_on_node = &host_fallback::numa_run_on_node,
    .driver_get_version = nullptr,
    .device_get_attribute = nullptr,
    .set_device = &host_fallback::set_device,
    .import_external_memory = nullptr,
    .external_memory_get_mapped_buffer = nullptr,
    .destroy_external_memory = nullptr,
};

}  // namespace orvatensors

#pragma once
// The vendor boundary: one table type holding every GPU runtime, storage
// driver and NUMA function the module calls, the two process-wide tables, the
// loader's found-flags and the host fallbacks. The vendor libraries are opened
// at run time only; the types below are declared here, from the calling
// conventions the callers rely on, never taken from a vendor header.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace orvatensors {

// A GPU runtime's error code (an int-sized enum in both runtimes); 0 is success.
using gpu_status = int;

// The storage drivers return a pair of codes by value; `err` is the low 32
// bits of the returned value and 0 means success.
struct gds_status {
    int err;
    int driver_err;
};

// The driver's opaque handle of a registered file.
using gds_handle = void*;

// The driver's file registration record. Handle type 1 is an opaque POSIX
// descriptor; every other byte is zero.
struct gds_file_descriptor {
    int handle_type;
    union {
        int fd;
        void* handle;
    } handle;
    const void* fs_ops;
};
inline constexpr int gds_handle_type_fd = 1;

// Copy directions of the runtimes' copy calls.
enum class memcpy_kind : int {
    host_to_host = 0,
    host_to_device = 1,
    device_to_host = 2,
    device_to_device = 3,
    from_addresses = 4,
};

// Device attribute number of "GPUDirect RDMA supported".
inline constexpr int gpu_attribute_gpudirect_rdma = 116;

// Slots in the order of the table; a slot is null when nothing fills it.
struct ext_funcs {
    gds_status (*driver_open)();
    gds_status (*driver_close)();
    gds_status (*driver_set_max_direct_io_size)(std::size_t size_kib);
    gds_status (*driver_set_max_pinned_mem_size)(std::size_t size_kib);
    gds_status (*buf_register)(const void* base, std::size_t length, int flags);
    gds_status (*buf_deregister)(const void* base);
    gds_status (*handle_register)(gds_handle* handle, gds_file_descriptor* descriptor);
    void (*handle_deregister)(gds_handle handle);
    // Returns bytes read, 0 at the end of the file, negative on failure.
    ssize_t (*read)(gds_handle handle, void* base, std::size_t size, off_t file_offset, off_t buffer_offset);
    gpu_status (*memcpy)(void* dst, const void* src, std::size_t count, memcpy_kind kind);
    gpu_status (*memcpy_async)(void* dst, const void* src, std::size_t count, memcpy_kind kind, void* stream);
    gpu_status (*device_synchronize)();
    gpu_status (*host_alloc)(void** ptr, std::size_t size, unsigned int flags);
    gpu_status (*free_host)(void* ptr);
    gpu_status (*device_get_pci_bus_id)(char* text, int length, int device);
    gpu_status (*malloc)(void** ptr, std::size_t size);
    gpu_status (*free)(void* ptr);
    int (*numa_run_on_node)(int node);
    gpu_status (*driver_get_version)(int* version);
    gpu_status (*device_get_attribute)(int* value, int attribute, int device);
    gpu_status (*set_device)(int device);
    gpu_status (*import_external_memory)(void** memory, const void* descriptor);
    gpu_status (*external_memory_get_mapped_buffer)(void** ptr, void* memory, const void* descriptor);
    gpu_status (*destroy_external_memory)(void* memory);
};

// Empty until load_library_functions fills it with a runtime's functions or
// the host fallbacks. Written only by the loader, which runs before any
// reader or released-lock work; read-only afterwards.
extern ext_funcs gpu_funcs;
// The host fallbacks, for objects that work on host memory; the loader
// changes only its numa_run_on_node slot.
extern ext_funcs cpu_funcs;

extern bool gpu_runtime_found;
extern bool gpu_runtime_is_hip;
extern bool gds_driver_found;
extern std::int32_t gds_driver_version;

// Host stand-ins with the signatures of the slots they fill: copies are plain
// memory copies, pinned memory is aligned heap memory, driver calls succeed.
namespace host_fallback {
inline constexpr std::size_t host_alloc_alignment = 4096;
// Status of the handle registration when its heap block cannot be had.
inline constexpr int handle_register_failed = 5030;
// Status of host_alloc when the heap is exhausted.
inline constexpr gpu_status host_alloc_failed = 2;

gds_status driver_open();
gds_status driver_close();
gds_status driver_set_max_direct_io_size(std::size_t size_kib);
gds_status driver_set_max_pinned_mem_size(std::size_t size_kib);
gds_status buf_register(const void* base, std::size_t length, int flags);
gds_status buf_deregister(const void* base);
gds_status handle_register(gds_handle* handle, gds_file_descriptor* descriptor);
void handle_deregister(gds_handle handle);
gpu_status memcpy(void* dst, const void* src, std::size_t count, memcpy_kind kind);
gpu_status memcpy_async(void* dst, const void* src, std::size_t count, memcpy_kind kind, void* stream);
gpu_status device_synchronize();
gpu_status host_alloc(void** ptr, std::size_t size, unsigned int flags);
gpu_status free_host(void* ptr);
gpu_status device_get_pci_bus_id(char* text, int length, int device);
int numa_run_on_node(int node);
gpu_status set_device(int device);
}  // namespace host_fallback

}  // namespace orvatensors

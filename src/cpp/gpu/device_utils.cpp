/*
 * Wraps slots of the process-wide function tables in plain functions that carry addresses as
 * 64-bit integers and report failure by return value. GPU and storage driver calls go through
 * gpu_funcs and test their slots for null first, so they can be called before the loader has run.
 * NUMA binding goes through cpu_funcs, which starts out with a host function in that slot. Host
 * blocks come from the heap and device blocks from the runtime, so an address must go back to the
 * free function of its own kind.
 */
#include "gpu/device_utils.hpp"

#include <sys/mman.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/failure.hpp"
#include "gpu/ext_funcs.hpp"

namespace orvatensors {

namespace {

void* as_pointer(std::uint64_t address) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }

// Shared by init_gds and close_gds: an empty slot succeeds without effect.
int call_driver(gds_status (*call)(), const char* error_format, const char* debug_format) {
    auto start = std::chrono::steady_clock::now();
    if (call != nullptr) {
        gds_status status = call();
        if (status.err != 0) {
            // The formats are chosen at run time, so the compiler cannot check them: this one must
            // take one int, the debug one one long.
            std::fprintf(stderr, error_format, status.err);
            return -1;
        }
    }
    if (debugging()) std::printf(debug_format, static_cast<long>(elapsed_us(start)));
    return 0;
}

}  // namespace

int get_alignment_size() { return host_alignment_size; }

std::uint64_t cpu_malloc(std::uint64_t size) {
    // Large blocks start on a huge page and ask for huge pages: filling a
    // GiB through 4 KiB pages costs a TLB miss every page.
    constexpr std::uint64_t huge_page = 2u << 20;
    const bool large = size >= huge_page;
    void* block = nullptr;
    // The error comes back as the return value. A 5 MiB block is aligned to 2 MiB, a 1 MiB block
    // to 4096 bytes.
    if (posix_memalign(&block, large ? huge_page : host_alignment_size, size) != 0) return 0;
    // The length is rounded down to whole huge pages: for 5 MiB the advice covers the first 4 MiB.
    if (large) ::madvise(block, size & ~(huge_page - 1), MADV_HUGEPAGE);  // advice only
    return reinterpret_cast<std::uintptr_t>(block);
}

// Memory from posix_memalign is released with free; address 0 becomes a null pointer, which free
// ignores.
void cpu_free(std::uint64_t address) { std::free(as_pointer(address)); }

std::uint64_t gpu_malloc(std::uint64_t size) {
    if (gpu_funcs.malloc == nullptr) return 0;
    void* block = nullptr;
    if (gpu_funcs.malloc(&block, size) != 0) return 0;
    return reinterpret_cast<std::uintptr_t>(block);
}

void gpu_free(std::uint64_t address) {
    if (gpu_funcs.free != nullptr) gpu_funcs.free(as_pointer(address));
}

// The null stream is the runtime's default one. The copy may still be running on return, so both
// ranges must stay valid until it has finished.
int memcpy_h2d_async(std::uint64_t dst, std::uint64_t src, std::uint64_t count) {
    if (gpu_funcs.memcpy_async == nullptr) return -1;
    return gpu_funcs.memcpy_async(as_pointer(dst), as_pointer(src), count, memcpy_kind::host_to_device, nullptr);
}

int init_gds() {
    return call_driver(gpu_funcs.driver_open, "init_gds: cuFileDriverOpen returned an error = %d\n",
                       "[DEBUG] init_gds: cuFileDriverOpen=%ld us\n");
}

int close_gds() {
    return call_driver(gpu_funcs.driver_close, "close_gds: cuFileDriverClose returned an error = %d\n",
                       "[DEBUG] close_gds: cuFileDriverClose, elapsed=%ld us\n");
}

int is_gds_supported(int device) {
    // Without an accepted runtime there is no driver version to judge by.
    if (gpu_funcs.driver_get_version == nullptr || (!gpu_runtime_is_hip && gpu_funcs.device_get_attribute == nullptr)) {
        std::fprintf(stderr, "is_gds_supported: no GPU runtime is loaded, deviceId=%d\n", device);
        return -1;
    }
    // Stays 1 for a CUDA version up to 11030, where the device is not asked; at 11040 the
    // attribute call overwrites it.
    int supported = 1;
    int version = 0;
    gpu_status status = gpu_funcs.driver_get_version(&version);
    if (status != 0) {
        std::fprintf(stderr, "is_gds_supported: %s failed, deviceId=%d, err=%d\n",
                     gpu_runtime_is_hip ? "hipDriverGetVersion" : "cudaDriverGetVersion", device, status);
        return -1;
    }
    // HIP has no device query here: 70200000 passes and 70199999 does not, and the storage driver
    // must have been loaded too.
    if (gpu_runtime_is_hip) return gds_driver_found && version > 70199999 ? 1 : 0;
    // Later than 11.3: the device itself says whether it can do GPUDirect.
    if (version > 11030) {
        status = gpu_funcs.device_get_attribute(&supported, gpu_attribute_gpudirect_rdma, device);
        if (status != 0) {
            std::fprintf(stderr, "is_gds_supported: cudaDeviceGetAttribute failed, deviceId=%d, err=%d\n", device,
                         status);
            return -1;
        }
    }
    return supported;
}

std::string get_device_pci_bus(int device) {
    std::array<char, 32> text{};
    if (gpu_funcs.device_get_pci_bus_id == nullptr) return {};
    // The buffer starts zeroed, and the host fallback succeeds with an empty text, so an empty
    // result can also mean that no GPU runtime was accepted.
    gpu_status status = gpu_funcs.device_get_pci_bus_id(text.data(), static_cast<int>(text.size()), device);
    if (status != 0) {
        std::fprintf(stderr, "get_device_pci_bus: cudaDeviceGetPCIBusId failed, deviceId=%d, err=%d\n", device, status);
        return {};
    }
    // Bounded: a runtime that fills all 32 bytes gets no read past them.
    return std::string(text.data(), strnlen(text.data(), text.size()));
}

int set_numa_node(int node) {
    // A negative node means no binding is wanted and counts as success.
    if (node < 0) return 0;
    if (cpu_funcs.numa_run_on_node(node) != 0) {
        std::fprintf(stderr, "set_numa_node: numa_run_on_node(numa_node=%d) failed\n", node);
        return -1;
    }
    return 0;
}

}  // namespace orvatensors

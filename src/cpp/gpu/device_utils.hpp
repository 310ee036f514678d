#pragma once
// Small memory and device services over the function tables. None throws for
// a GPU, driver or NUMA failure: they print one line to standard error and
// return a failure value.
#include <cstdint>
#include <string>

namespace orvatensors {

inline constexpr int host_alignment_size = 4096;

int get_alignment_size();

// A 4096-aligned heap block, or 0 when the allocation fails.
std::uint64_t cpu_malloc(std::uint64_t size);
void cpu_free(std::uint64_t address);

// Device memory of the accepted runtime. Without one (loader not run, or
// every runtime rejected) there is no device allocator: gpu_malloc returns 0
// and gpu_free does nothing.
std::uint64_t gpu_malloc(std::uint64_t size);
void gpu_free(std::uint64_t address);

// -1 when the runtime has no asynchronous copy; else that call's status.
int memcpy_h2d_async(std::uint64_t dst, std::uint64_t src, std::uint64_t count);

int init_gds();
int close_gds();

// 1 supported, 0 not, -1 on failure (also without a runtime).
int is_gds_supported(int device);
std::string get_device_pci_bus(int device);
int set_numa_node(int node);

}  // namespace orvatensors

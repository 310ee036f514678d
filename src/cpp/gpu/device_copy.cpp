#include "gpu/device_copy.hpp"

#include "gpu/ext_funcs.hpp"

namespace orvatensors {

device_copy_status copy_host_to_device_sync(void* dst, const void* src, std::size_t n) {
    // Empty until the loader has run; after a GPU fallback these are host copies.
    if (gpu_funcs.memcpy == nullptr || gpu_funcs.device_synchronize == nullptr)
        return device_copy_status::runtime_not_loaded;
    if (gpu_funcs.memcpy(dst, src, n, memcpy_kind::host_to_device) != 0) return device_copy_status::copy_failed;
    if (gpu_funcs.device_synchronize() != 0) return device_copy_status::synchronize_failed;
    return device_copy_status::ok;
}

}  // namespace orvatensors

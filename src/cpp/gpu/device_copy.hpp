#pragma once
// One synchronous host-to-device copy followed by a device synchronisation,
// through the process-wide GPU function table.
#include <cstddef>

namespace orvatensors {

enum class device_copy_status { ok, runtime_not_loaded, copy_failed, synchronize_failed };

device_copy_status copy_host_to_device_sync(void* dst, const void* src, std::size_t n);

}  // namespace orvatensors

#include "gpu/device_copy.hpp"

namespace orvatensors {

// Until the runtime loader exists there is no device to copy to.
device_copy_status copy_host_to_device_sync(void*, const void*, std::size_t) {
    return device_copy_status::runtime_not_loaded;
}

}  // namespace orvatensors

/*
 * Takes the hardware thread count and lowers it to the size of the calling thread's affinity mask
 * when that is smaller.
 */
#include "common/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace orvatensors {

unsigned process_cores() {
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const auto usable = static_cast<unsigned>(CPU_COUNT(&allowed));
        // A count of 0 means unknown, so the mask then decides alone.
        if (usable > 0 && (cores == 0 || usable < cores)) cores = usable;
    }
    return std::max(cores, 1u);
}

}  // namespace orvatensors

#pragma once
// Process-wide switches and the metrics counter. No Python here: worker
// threads read these without the interpreter lock.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvatensors {

class cpp_metrics {
public:
    std::uint64_t bounce_buffer_bytes = 0;
};

// Written by Python calls, read by worker threads at any moment.
extern std::atomic<bool> debug_log;
// Read and written only with the interpreter lock held.
extern bool gil_release;
extern cpp_metrics global_metrics;

void set_debug_log(bool enabled);
void set_gil_release(bool enabled);
bool get_gil_release();
cpp_metrics get_cpp_metrics();

// Counter updates of the buffered reader; atomic because two readers may
// allocate at once while the interpreter lock is released.
void metrics_add_bounce_buffer(std::uint64_t n);
void metrics_sub_bounce_buffer(std::uint64_t n);

// Applies "ORVATENSORS_ENABLE_GIL_RELEASE" at import.
void read_gil_release_from_environment();

// Whole microseconds elapsed since `start` on the steady clock, for the
// "[DEBUG] " timing lines.
std::int64_t elapsed_us(std::chrono::steady_clock::time_point start);

}  // namespace orvatensors

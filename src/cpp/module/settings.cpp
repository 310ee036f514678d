/*
 * Holds the process-wide debug and GIL-release switches and the bounce-buffer byte counter. Worker
 * threads may touch the debug flag and the counter at any time, so both go through atomic
 * operations, while the GIL switch is a plain bool that relies on the interpreter lock.
 */
#include "module/settings.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvatensors {

std::atomic<bool> debug_log{false};
bool gil_release = false;
cpp_metrics global_metrics;

void set_debug_log(bool enabled) { debug_log.store(enabled, std::memory_order_relaxed); }
void set_gil_release(bool enabled) { gil_release = enabled; }
bool get_gil_release() { return gil_release; }

cpp_metrics get_cpp_metrics() {
    cpp_metrics copy;
    // The field is a plain integer, which keeps the class copyable, so each access to the shared
    // one goes through atomic_ref.
    copy.bounce_buffer_bytes = std::atomic_ref<std::uint64_t>(global_metrics.bounce_buffer_bytes).load();
    return copy;
}

void metrics_add_bounce_buffer(std::uint64_t n) {
    std::atomic_ref<std::uint64_t>(global_metrics.bounce_buffer_bytes).fetch_add(n);
}

void metrics_sub_bounce_buffer(std::uint64_t n) {
    // Unsigned, so taking off more than was added wraps to a huge count.
    std::atomic_ref<std::uint64_t>(global_metrics.bounce_buffer_bytes).fetch_sub(n);
}

void read_gil_release_from_environment() {
    const char* value = std::getenv("ORVATENSORS_ENABLE_GIL_RELEASE");
    if (value == nullptr) return;
    std::string lowered(value);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An unset variable leaves the switch alone, but a set one decides it both ways: "On" enables,
    // "2" or an empty value disables.
    gil_release = lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
    if (debug_log.load(std::memory_order_relaxed)) {
        std::printf("[DEBUG] GIL release %s via environment variable ORVATENSORS_ENABLE_GIL_RELEASE=%s\n",
                    gil_release ? "enabled" : "disabled", value);
    }
}

std::int64_t elapsed_us(std::chrono::steady_clock::time_point start) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // Division drops the remainder: 1999 ns gives 1.
    return static_cast<std::int64_t>(ns / 1000);
}

}  // namespace orvatensors
